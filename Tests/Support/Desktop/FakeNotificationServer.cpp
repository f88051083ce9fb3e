/*
 * Plays the desktop's notification service on a test's bus and keeps a record of what it was
 * asked. Object passes each incoming message to handle(), which records Notify and
 * CloseNotification calls, assigns ids and replies, or sets Notify replies aside while they are
 * held. The test reads copies of the records and acts as the user through invokeAction() and
 * dismiss(), which send signals. One mutex guards the records, the set of shown ids and the held
 * replies; messages are sent after it is released.
 */
#include "Support/Desktop/FakeNotificationServer.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

namespace harbinode::testing {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

// Always returns true, so Qt adds no error reply of its own; this matters for held calls, which
// must stay unanswered.
class FakeNotificationServer::Object : public QDBusVirtualObject {
public:
    explicit Object(FakeNotificationServer& server) : server_(server) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        server_.handle(message);
        return true;
    }

private:
    FakeNotificationServer& server_;
};

FakeNotificationServer::FakeNotificationServer(const std::string& busAddress, std::vector<std::string> capabilities)
    : connectionName_(QStringLiteral("fake-notifications-%1").arg(reinterpret_cast<quintptr>(this))),
      connection_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_)),
      object_(std::make_unique<Object>(*this)),
      capabilities_(std::move(capabilities)) {
    if (!connection_.isConnected()) throw std::runtime_error("the fake server cannot reach the bus");
    // Registered before the name is taken, so a client that sees the name appear can call at once.
    if (!connection_.registerVirtualObject(kPath, object_.get()) ||
        !connection_.registerService(QStringLiteral("org.freedesktop.Notifications")))
        throw std::runtime_error("the fake server cannot register");
}

// The connection must let go of the object before object_ is destroyed, which happens after this
// body.
FakeNotificationServer::~FakeNotificationServer() {
    connection_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(connectionName_);
}

void FakeNotificationServer::handle(const QDBusMessage& message) {
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    if (member == QStringLiteral("GetCapabilities")) {
        QStringList list;
        for (const auto& capability : capabilities_) list << QString::fromStdString(capability);
        connection_.send(message.createReply(list));
    } else if (member == QStringLiteral("GetServerInformation")) {
        connection_.send(message.createReply(
            QList<QVariant>{QStringLiteral("fake"), QStringLiteral("harbinode"), QStringLiteral("1"), QStringLiteral("1.2")}));
    } else if (member == QStringLiteral("Notify") && message.signature() == QStringLiteral("susssasa{sv}i")) {
        // The signature test above guarantees eight arguments of known types, so they are indexed
        // without further checks. args[2], the icon, is not recorded.
        NotifyCall call;
        call.applicationName = args[0].toString().toStdString();
        call.replacesID = args[1].toUInt();
        call.summary = args[3].toString().toStdString();
        call.body = args[4].toString().toStdString();
        for (const QString& action : args[5].toStringList()) call.actions.push_back(action.toStdString());
        // Qt hands over a{sv} still marshalled, so it needs a cast, unlike the string list in
        // args[5].
        const QVariantMap hints = qdbus_cast<QVariantMap>(args[6].value<QDBusArgument>());
        if (hints.contains(QStringLiteral("urgency"))) {
            const QVariant urgency = hints.value(QStringLiteral("urgency"));
            // toInt() accepts other number types too, so whether the hint really was a D-Bus byte
            // is noted separately.
            call.urgency = urgency.toInt();
            call.urgencyIsByte = urgency.metaType() == QMetaType::fromType<uchar>();
        }
        call.expireTimeout = args[7].toInt();
        std::unique_lock lock(mutex_);
        // An id is reused only while its notice is shown. The first Notify gets 1; another
        // replacing 1 gets 1 again; once 1 is closed, replacing it gives 2. Ids start at 1 because
        // 0 means "replaces nothing".
        call.assignedID = (call.replacesID != 0 && shown_.count(call.replacesID)) ? call.replacesID : nextID_++;
        shown_.insert(call.assignedID);
        notifies_.push_back(call);
        // The call is already recorded and shown at this point, so a test can see it while the
        // sender still waits. The stored message is what the later reply is made from.
        if (holding_) {
            held_.emplace_back(message, call.assignedID);
            return;
        }
        lock.unlock();
        answerNotify(message, call.assignedID);
    } else if (member == QStringLiteral("CloseNotification") && message.signature() == QStringLiteral("u")) {
        const unsigned id = args[0].toUInt();
        bool wasShown = false;
        {
            std::lock_guard lock(mutex_);
            closes_.push_back(id);
            wasShown = shown_.erase(id) > 0;
        }
        connection_.send(message.createReply());
        // Reason 3 means closed by a CloseNotification call. An id that was not shown gets its
        // reply but no signal.
        if (wasShown) emitSignal(QStringLiteral("NotificationClosed"), {id, 3u});
    } else {
        connection_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                  QStringLiteral("not in the fake")));
    }
}

void FakeNotificationServer::answerNotify(const QDBusMessage& message, unsigned id) {
    connection_.send(message.createReply(QVariant::fromValue(static_cast<uint>(id))));
}

// The signal names no destination, so the bus delivers it to every client that subscribed to it.
void FakeNotificationServer::emitSignal(const QString& name, const QList<QVariant>& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, name);
    signal.setArguments(arguments);
    connection_.send(signal);
}

std::vector<NotifyCall> FakeNotificationServer::notifyCalls() const {
    std::lock_guard lock(mutex_);
    return notifies_;
}

std::vector<unsigned> FakeNotificationServer::closeCalls() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::set<unsigned> FakeNotificationServer::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void FakeNotificationServer::holdReplies() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// The held calls are swapped out under the lock and answered after it, in the order they came.
// Notify calls handled from then on are answered at once.
void FakeNotificationServer::releaseReplies() {
    std::vector<std::pair<QDBusMessage, unsigned>> held;
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        held.swap(held_);
    }
    for (const auto& [message, id] : held) answerNotify(message, id);
}

// Only sends the signal: the id is not checked, and the notice stays in shown() until it is closed
// or dismissed.
void FakeNotificationServer::invokeAction(unsigned id, const std::string& actionKey) {
    emitSignal(QStringLiteral("ActionInvoked"), {static_cast<uint>(id), QString::fromStdString(actionKey)});
}

void FakeNotificationServer::dismiss(unsigned id) {
    {
        std::lock_guard lock(mutex_);
        shown_.erase(id);
    }
    // Reason 2 means dismissed by the user. Unlike CloseNotification, this signals even for an id
    // that was not shown.
    emitSignal(QStringLiteral("NotificationClosed"), {static_cast<uint>(id), 2u});
}

}  // namespace harbinode::testing
