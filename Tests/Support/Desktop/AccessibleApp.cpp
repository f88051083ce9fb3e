/*
 * Reads another program's widget tree over AT-SPI while posing as the desktop's accessibility
 * service on the same bus. The constructor puts Service on the bus; after attach() names a
 * process, service() finds and remembers the connection that publishes its tree, and walk() goes
 * down from the root collecting the objects that are showing. waitFor() repeats that walk through
 * waitUntil(), which also processes the Qt events that bring Service its requests. Queries block
 * up to a time limit, and a failed one gives an empty result rather than an exception.
 */
#include "Support/Desktop/AccessibleApp.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <QStringList>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace harbinode::testing {

namespace {

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
// The limit of one round trip, not of a walk: walk() makes up to five of them for an object that
// is showing.
constexpr int kCallMs = 5000;
// Depth and count are bounded so that a walk still ends on a tree whose objects refer back to one
// another.
constexpr int kMaximumDepth = 40;
constexpr std::size_t kMaximumObjects = 5000;
// AT-SPI's state bits: the object and all its ancestors are shown.
constexpr unsigned kStateShowing = 25;

// Looks up the connection the constructor opened under this name; it opens none itself.
QDBusConnection bus(const QString& name) { return QDBusConnection(name); }

// An error reply and a timeout both give nullopt; a reply that did come may still carry no
// arguments, so callers test for both. QDBus::Block does not turn the event loop, so requests to
// Service wait until events are next processed.
std::optional<QDBusMessage> call(const QString& connection, const QString& service, const QString& path,
                                 const QString& interface, const QString& method, const QList<QVariant>& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus(connection).call(message, QDBus::Block, kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply;
}

// Properties.Get returns its value inside a D-Bus variant, so it is unwrapped twice: QVariant to
// QDBusVariant, then to the value. On failure the QVariant is invalid, and its toString() is
// empty.
QVariant property(const QString& connection, const QString& service, const QString& path, const QString& name) {
    const auto reply = call(connection, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Get"), {kAccessible, name});
    if (!reply || reply->arguments().isEmpty()) return {};
    return reply->arguments().front().value<QDBusVariant>().variant();
}

}  // namespace

// The desktop's accessibility service as a program asks it: where the accessibility bus is (this same bus), and
// that a screen reader is on.
class AccessibleApp::Service : public QDBusVirtualObject {
public:
    // Keeps the connection's name rather than the connection, which is not open yet when the
    // constructor of AccessibleApp makes this object.
    Service(QString connection, QString address) : connection_(std::move(connection)), address_(std::move(address)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        QDBusConnection connection(connection_);
        if (message.member() == QStringLiteral("GetAddress")) {
            connection.send(message.createReply(address_));
        } else if (message.member() == QStringLiteral("Get")) {
            // The answer is true whichever property was asked for.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        } else if (message.member() == QStringLiteral("GetAll")) {
            QVariantMap all{{QStringLiteral("IsEnabled"), true}, {QStringLiteral("ScreenReaderEnabled"), true}};
            connection.send(message.createReply(all));
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        }
        // True tells Qt the message has been dealt with, so it sends no error of its own; the
        // unknown-method branch has already sent one.
        return true;
    }

private:
    QString connection_;
    QString address_;
};

// The object's address in the connection name keeps instances that live at the same time on
// separate connections.
AccessibleApp::AccessibleApp(const std::string& busAddress)
    : busAddress_(busAddress),
      connectionName_(QStringLiteral("accessible-app-%1").arg(reinterpret_cast<quintptr>(this))),
      serviceObject_(std::make_unique<Service>(connectionName_, QString::fromStdString(busAddress))) {
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_);
    if (!connection.isConnected()) throw std::runtime_error("cannot reach the accessibility bus");
    // The object goes up before the name is taken, so whoever sees org.a11y.Bus appear already
    // finds something answering at its path.
    if (!connection.registerVirtualObject(QStringLiteral("/org/a11y/bus"), serviceObject_.get()) ||
        !connection.registerService(QStringLiteral("org.a11y.Bus")))
        throw std::runtime_error("cannot play org.a11y.Bus on the test's bus");
}

// Makes Qt publish its accessibility tree without waiting for the desktop to ask for it. The bus
// address is not in the map, so the program must be put on the same bus separately.
std::map<std::string, std::string> AccessibleApp::environment() const {
    return {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

// The time is checked only between calls of `done`, so a slow one can run past the limit.
// processEvents() returns at once when nothing is pending; the sleep keeps the loop from spinning.
bool AccessibleApp::waitUntil(const std::function<bool()>& done, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline: with a limit of 0, `done` is still asked once.
    return done();
}

// Service is unregistered while it still exists; the member that owns it is destroyed only after
// this body.
AccessibleApp::~AccessibleApp() {
    QDBusConnection(connectionName_).unregisterObject(QStringLiteral("/org/a11y/bus"));
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Asks the bus which process owns each connection and takes the first one of pid_ that answers for
// the root. A failure is not remembered, so a program that has not published yet is looked for
// again on the next call; a success stays until attach() clears it.
std::optional<QString> AccessibleApp::service() {
    if (service_) return service_;
    const auto names = call(connectionName_, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    if (!names || names->arguments().isEmpty()) return std::nullopt;
    for (const QString& name : names->arguments().front().toStringList()) {
        // Names starting with ':' are the unique ones, one per connection; well-known names would
        // only lead to the same connections again.
        if (!name.startsWith(':')) continue;
        const auto owner = call(connectionName_, QStringLiteral("org.freedesktop.DBus"),
                                QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                                QStringLiteral("GetConnectionUnixProcessID"), {name});
        // Before attach(), pid_ is -1, which becomes 4294967295 here and matches no process.
        if (!owner || owner->arguments().isEmpty() || owner->arguments().front().toUInt() != static_cast<unsigned>(pid_))
            continue;
        // The program may hold more than one connection; the one that answers for its root publishes the tree.
        if (call(connectionName_, name, kRoot, kAccessible, QStringLiteral("GetChildren"))) return service_ = name;

    }
    return std::nullopt;
}

// Adds the showing descendants of `path`, each parent before its children; the object at `path`
// itself is not added. The count is tested on entry only, so a loop already under way may still
// add siblings beyond it.
void AccessibleApp::walk(const QString& service, const QString& path, int depth, std::vector<Accessible>& found) {
    if (depth > kMaximumDepth || found.size() > kMaximumObjects) return;
    const auto children = call(connectionName_, service, path, kAccessible, QStringLiteral("GetChildren"));
    if (!children || children->arguments().isEmpty()) return;
    // The whole list of (service, path) pairs is read out first, so the calls and the recursion
    // below work on plain copies, not on a half-read reply.
    std::vector<std::pair<QString, QString>> references;
    const QDBusArgument list = children->arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        list.beginStructure();
        list >> childService >> childPath;
        list.endStructure();
        references.emplace_back(childService, childPath.path());
    }
    list.endArray();

    for (const auto& [childService, childPath] : references) {
        // A child may live on another connection than its parent; an empty service name is taken
        // as the parent's own.
        const QString where = childService.isEmpty() ? service : childService;
        const auto state = call(connectionName_, where, childPath, kAccessible, QStringLiteral("GetState"));
        if (!state || state->arguments().isEmpty()) continue;
        QList<unsigned> bits;
        const QDBusArgument words = state->arguments().front().value<QDBusArgument>();
        words >> bits;
        // The state set comes as 32-bit words, the lowest bits in the first, so bit 25 is tested
        // there as 1 << 25 = 0x2000000. Skipping a hidden object skips its whole subtree, as the
        // recursion is further down.
        if (bits.isEmpty() || !(bits.front() & (1u << kStateShowing))) continue;

        Accessible object;
        object.service = where;
        object.path = childPath;
        object.name = property(connectionName_, where, childPath, QStringLiteral("Name")).toString();
        object.description = property(connectionName_, where, childPath, QStringLiteral("Description")).toString();
        // Coordinate type 0 asks for positions relative to the screen rather than the window. An
        // object that does not answer keeps an empty rectangle but is still listed.
        const auto extents = call(connectionName_, where, childPath, QStringLiteral("org.a11y.atspi.Component"),
                                  QStringLiteral("GetExtents"), {QVariant::fromValue(0u)});
        if (extents && !extents->arguments().isEmpty()) {
            int x = 0, y = 0, width = 0, height = 0;
            const QDBusArgument box = extents->arguments().front().value<QDBusArgument>();
            box.beginStructure();
            box >> x >> y >> width >> height;
            box.endStructure();
            object.extents = QRect(x, y, width, height);
        }
        found.push_back(object);
        walk(where, childPath, depth + 1, found);
    }
}

// Empty also when the program has no tree on the bus yet, which lets waitFor() simply try again.
std::vector<Accessible> AccessibleApp::showing() {
    std::vector<Accessible> found;
    if (const auto name = service()) walk(*name, kRoot, 0, found);
    return found;
}

// Each round reads the whole tree afresh. The result is a copy from that moment: its extents and
// path are not updated if the program changes afterwards.
std::optional<Accessible> AccessibleApp::waitFor(const std::function<bool(const Accessible&)>& match, int limitMs) {
    std::optional<Accessible> found;
    waitUntil([&] {
        for (const Accessible& object : showing())
            if (match(object)) {
                found = object;
                return true;
            }
        return false;
    }, limitMs);
    return found;
}

// The range 0 to -1 means from the first character to the end. An empty string may mean an empty
// field or a failed call.
QString AccessibleApp::text(const Accessible& field) {
    const auto reply = call(connectionName_, field.service, field.path, QStringLiteral("org.a11y.atspi.Text"),
                            QStringLiteral("GetText"), {0, -1});
    if (!reply || reply->arguments().isEmpty()) return {};
    return reply->arguments().front().toString();
}

}  // namespace harbinode::testing
