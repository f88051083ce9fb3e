/*
 * Shows, replaces and withdraws desktop notices over D-Bus without blocking, keeping one Entry per
 * caller identifier. A post waits until the server has been asked for its capabilities, then
 * send() issues Notify and notified() stores the server's id from the reply. While a Notify is in
 * flight, a newer post is parked in the entry and a withdrawal is only marked; notified() settles
 * both when the reply comes. Button presses and closings arrive as signals and are matched back
 * through byServerID_, which has to change together with entries_. Everything runs on one thread's
 * event loop, so there are no locks.
 */
#include "HarbinodePlatform/Desktop/NotificationCenter.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>

namespace harbinode {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 10000;
// Kept as uchar because the urgency hint has to travel as a D-Bus byte; an int would be sent as
// another type.
constexpr uchar kCriticalUrgency = 2;

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The signal slots are connected by name, which needs Q_OBJECT and the moc include at the end. The
// object also parents the pending-call watchers, so no reply handler runs after it is gone.
class FreedesktopNotificationCenter::Impl : public QObject {
    Q_OBJECT

public:
    Impl(std::optional<std::string> busAddress, std::string applicationName)
        : applicationName_(qs(applicationName)),
          connectionName_(QStringLiteral("harbinode-notifications-%1").arg(reinterpret_cast<quintptr>(this))),
          connection_(busAddress ? QDBusConnection::connectToBus(qs(*busAddress), connectionName_)
                                 : QDBusConnection::sessionBus()),
          ownsConnection_(busAddress.has_value()) {
        if (!connection_.isConnected()) return;
        // The service name makes QtDBus accept these signals only from the server that owns it.
        connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                            SLOT(actionInvoked(uint, QString)));
        connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                            SLOT(notificationClosed(uint, uint)));
    }

    ~Impl() override {
        // The session bus connection is shared by the whole process and has to stay open; only the
        // private one, opened by name, is closed.
        if (ownsConnection_) QDBusConnection::disconnectFromBus(connectionName_);
    }

    void post(const std::string& identifier, const DesktopNotification& notification) {
        if (!connection_.isConnected()) return;
        Entry& entry = entries_[identifier];
        entry.withdrawn = false;
        if (entry.inFlight) {
            // One Notify per identifier at a time, so the second one can replace the first by its server id.
            entry.next = notification;
            return;
        }
        // Set before the call below, because with known capabilities send() runs at once and
        // clears it.
        entry.waiting = true;
        whenCapabilitiesKnown([this, identifier, notification] { send(identifier, notification); });
    }

    void withdraw(const std::string& identifier) {
        auto found = entries_.find(identifier);
        if (found == entries_.end()) return;
        Entry& entry = found->second;
        if (entry.inFlight || entry.waiting) {
            entry.withdrawn = true;  // closed as soon as the server tells its id
            entry.next.reset();
            return;
        }
        if (entry.serverID) close(*entry.serverID);
        forget(found);
    }

    void setResponseHandler(ResponseHandler handler) { handler_ = std::move(handler); }

private Q_SLOTS:
    void actionInvoked(uint serverID, const QString& actionKey) {
        auto found = byServerID_.find(serverID);
        if (found == byServerID_.end() || !handler_) return;  // another program's notification
        // A copy, because the handler may withdraw this notice, which erases the map entry that
        // found points to.
        const std::string identifier = found->second;
        handler_(identifier, actionKey.toStdString());
    }

    void notificationClosed(uint serverID, uint /*reason*/) {
        auto found = byServerID_.find(serverID);
        if (found == byServerID_.end()) return;
        auto entry = entries_.find(found->second);
        // With a Notify in flight the entry is kept, since its reply will bring the id of the
        // replacement.
        if (entry != entries_.end() && !entry->second.inFlight) forget(entry);
    }

private:
    struct Entry {
        std::optional<uint> serverID;
        bool waiting = false;   // queued behind the capability question
        bool inFlight = false;  // Notify sent, no reply yet
        bool withdrawn = false;
        // Newest notice posted while one was in flight. A later post overwrites it, so if two more
        // arrive before the first is answered, only the second of them is sent.
        std::optional<DesktopNotification> next;
    };

    // Servers that read markup in the body would hide or mangle "<" and "&" from a request's text;
    // the capability list says whether to escape.
    void whenCapabilitiesKnown(std::function<void()> then) {
        if (bodyMarkup_) {
            then();
            return;
        }
        waitingForCapabilities_.push_back(std::move(then));
        if (waitingForCapabilities_.size() > 1) return;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call, kCallTimeoutMs), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QStringList> reply = *w;
            w->deleteLater();
            // On an error bodyMarkup_ stays unset: the queued posts still go out, and the next
            // post that queues asks again.
            if (!reply.isError()) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
            auto waiting = std::move(waitingForCapabilities_);
            waitingForCapabilities_.clear();
            for (auto& then : waiting) then();
        });
    }

    void send(const std::string& identifier, const DesktopNotification& notification) {
        auto found = entries_.find(identifier);
        // The notice was withdrawn while it waited, so nothing is sent.
        if (found == entries_.end() || found->second.withdrawn) {
            if (found != entries_.end()) forget(found);
            return;
        }
        Entry& entry = found->second;
        entry.waiting = false;
        if (entry.inFlight) {
            entry.next = notification;
            return;
        }
        entry.inFlight = true;

        QStringList actions;
        // Notify takes keys and labels alternating in one flat list, so two actions make four
        // strings.
        for (const auto& action : notification.actions) actions << qs(action.identifier) << qs(action.title);
        QVariantMap hints;
        if (notification.timeSensitive) hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kCriticalUrgency));
        // With capabilities unknown the body is escaped, as for a server that reads markup.
        const QString body = bodyMarkup_.value_or(true) ? qs(notification.body).toHtmlEscaped() : qs(notification.body);

        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // An id of 0 asks for a new notice. If the server answers 7, the next post sends 7 and
        // replaces it. The last argument is the display time: 0 never expires, -1 leaves it to the
        // server.
        call << applicationName_ << entry.serverID.value_or(0u) << QString() << qs(notification.title) << body
             << actions << hints << (notification.timeSensitive ? 0 : -1);
        auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call, kCallTimeoutMs), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [this, identifier](QDBusPendingCallWatcher* w) {
                             QDBusPendingReply<uint> reply = *w;
                             w->deleteLater();
                             notified(identifier, reply.isError() ? std::nullopt : std::optional<uint>(reply.value()));
                         });
    }

    void notified(const std::string& identifier, std::optional<uint> serverID) {
        auto found = entries_.find(identifier);
        if (found == entries_.end()) {
            if (serverID) close(*serverID);
            return;
        }
        Entry& entry = found->second;
        entry.inFlight = false;
        if (serverID) {
            // The server may answer with a new id, for example when the old notice is already
            // gone, and signals for the old id must no longer match.
            if (entry.serverID && *entry.serverID != *serverID) byServerID_.erase(*entry.serverID);
            entry.serverID = serverID;
            byServerID_[*serverID] = identifier;
        }
        // Checked after the id is stored, so a notice withdrawn in flight can be closed. After a
        // failed replacement this is still the earlier id.
        if (entry.withdrawn) {
            if (entry.serverID) close(*entry.serverID);
            forget(found);
            return;
        }
        if (entry.next) {
            // Moved out and cleared first, so send() can use the slot again and the same notice
            // isn't sent twice.
            DesktopNotification next = std::move(*entry.next);
            entry.next.reset();
            send(identifier, next);
            return;
        }
        if (!entry.serverID) forget(found);  // no server answered: nothing to withdraw later
    }

    void close(uint serverID) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        call << serverID;
        connection_.send(call);
    }

    void forget(std::map<std::string, Entry>::iterator entry) {
        // Has to come before the erase, which destroys the entry holding the id.
        if (entry->second.serverID) byServerID_.erase(*entry->second.serverID);
        entries_.erase(entry);
    }

    QString applicationName_;
    // Declared before connection_, whose initialiser uses it.
    QString connectionName_;
    QDBusConnection connection_;
    bool ownsConnection_;
    // Unset until the server has answered GetCapabilities once, then kept for the life of the
    // object.
    std::optional<bool> bodyMarkup_;
    std::vector<std::function<void()>> waitingForCapabilities_;
    std::map<std::string, Entry> entries_;
    std::map<uint, std::string> byServerID_;
    ResponseHandler handler_;
};

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::optional<std::string> busAddress,
                                                             std::string applicationName)
    : impl_(std::make_unique<Impl>(std::move(busAddress), std::move(applicationName))) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

void FreedesktopNotificationCenter::post(const std::string& identifier, const DesktopNotification& notification) {
    impl_->post(identifier, notification);
}

void FreedesktopNotificationCenter::withdraw(const std::string& identifier) { impl_->withdraw(identifier); }

void FreedesktopNotificationCenter::setResponseHandler(ResponseHandler handler) {
    impl_->setResponseHandler(std::move(handler));
}

}  // namespace harbinode

#include "NotificationCenter.moc"
