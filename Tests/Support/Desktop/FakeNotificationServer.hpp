#pragma once
// A notification server of our own on a private bus: owns org.freedesktop.Notifications, records what it is
// asked, and plays the owner (pressing a button, dismissing a notice). Calls are answered on the thread that
// runs the test's event loop; state is safe to read from the test.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace harbinode::testing {

struct NotifyCall {
    std::string applicationName;
    unsigned replacesID = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // identifier, title, identifier, title...
    std::optional<int> urgency;        // the "urgency" hint, when sent as a byte
    bool urgencyIsByte = true;
    int expireTimeout = 0;
    unsigned assignedID = 0;
};

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(const std::string& busAddress,
                                    std::vector<std::string> capabilities = {"actions", "body"});
    ~FakeNotificationServer();

    std::vector<NotifyCall> notifyCalls() const;
    std::vector<unsigned> closeCalls() const;
    std::set<unsigned> shown() const;  // on screen now

    // While held, Notify calls get no answer until releaseReplies().
    void holdReplies();
    void releaseReplies();

    // The owner presses a button (or clicks the notice, "default") / dismisses a notice.
    void invokeAction(unsigned id, const std::string& actionKey);
    void dismiss(unsigned id);

    class Object;

private:
    void handle(const QDBusMessage& message);
    void answerNotify(const QDBusMessage& message, unsigned id);
    void emitSignal(const QString& name, const QList<QVariant>& arguments);

    QString connectionName_;
    QDBusConnection connection_;
    std::unique_ptr<Object> object_;
    std::vector<std::string> capabilities_;
    mutable std::mutex mutex_;
    std::vector<NotifyCall> notifies_;
    std::vector<unsigned> closes_;
    std::set<unsigned> shown_;
    unsigned nextID_ = 1;
    bool holding_ = false;
    std::vector<std::pair<QDBusMessage, unsigned>> held_;
};

}  // namespace harbinode::testing
