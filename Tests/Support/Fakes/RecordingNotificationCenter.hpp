#pragma once
// A notification center that remembers what was shown and lets a test press the buttons. For model tests that
// need no D-Bus (the real center is tested against a fake server in HarbinodePlatformDesktopTests).
#include "HarbinodePlatform/Desktop/NotificationCenter.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace harbinode::testing {

class RecordingNotificationCenter final : public NotificationCenter {
public:
    void post(const std::string& identifier, const DesktopNotification& notification) override {
        posted.emplace_back(identifier, notification);
        shown[identifier] = notification;
    }
    void withdraw(const std::string& identifier) override {
        withdrawn.push_back(identifier);
        shown.erase(identifier);
    }
    void setResponseHandler(ResponseHandler handler) override { handler_ = std::move(handler); }

    // The owner presses a button (or clicks the notice, "default").
    void respond(const std::string& identifier, const std::string& actionID) {
        if (handler_) handler_(identifier, actionID);
    }

    std::vector<std::pair<std::string, DesktopNotification>> posted;
    std::vector<std::string> withdrawn;
    std::map<std::string, DesktopNotification> shown;

private:
    ResponseHandler handler_;
};

}  // namespace harbinode::testing
