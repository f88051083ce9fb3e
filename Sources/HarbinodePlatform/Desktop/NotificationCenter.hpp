#pragma once
// The desktop's notification list: show a notice with buttons, take it away again, and hear which button the
// owner pressed. On Linux the freedesktop notification server (org.freedesktop.Notifications) over D-Bus.
// Callers choose the identifiers; the center maps them to the server's own numbers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

struct NotificationAction {
    std::string identifier;  // reported back when pressed
    std::string title;       // the button's text

    bool operator==(const NotificationAction&) const = default;
};

struct DesktopNotification {
    std::string title;
    std::string body;  // plain text; shown as typed even by servers that read markup
    std::vector<NotificationAction> actions;
    // Shown until the owner or the program removes it, at the highest urgency.
    bool timeSensitive = false;

    bool operator==(const DesktopNotification&) const = default;
};

class NotificationCenter {
public:
    // The owner pressed a button or clicked the notice (the server's own action key, usually "default").
    using ResponseHandler = std::function<void(const std::string& notificationID, const std::string& actionID)>;

    virtual ~NotificationCenter() = default;
    // Shows the notice, replacing one shown under the same identifier. Never fails towards the caller: without a
    // server nothing is shown.
    virtual void post(const std::string& identifier, const DesktopNotification& notification) = 0;
    // Removes the notice, shown or still on its way; an unknown identifier does nothing.
    virtual void withdraw(const std::string& identifier) = 0;
    // Called on the thread that owns the center.
    virtual void setResponseHandler(ResponseHandler handler) = 0;
};

// Talks to org.freedesktop.Notifications on the session bus, or on the bus at `busAddress` (tests).
// Lives on a thread with a Qt event loop (the app's main thread); replies and signals arrive through that loop.
class FreedesktopNotificationCenter final : public NotificationCenter {
public:
    explicit FreedesktopNotificationCenter(std::optional<std::string> busAddress = std::nullopt,
                                           std::string applicationName = "Harbinode");
    ~FreedesktopNotificationCenter() override;

    void post(const std::string& identifier, const DesktopNotification& notification) override;
    void withdraw(const std::string& identifier) override;
    void setResponseHandler(ResponseHandler handler) override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace harbinode
