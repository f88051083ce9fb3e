#pragma once
// The app's notices on the desktop. Every JobNotice the app raises goes through post(); an approval notice
// carries the buttons "Approve" and "Decline" and stays up, at critical urgency, until approve, decline or the
// agent-request loop withdraws it by the pending action's id (its upper-case UUID text). Other notices
// (finished, worker connected) are plain and use a fresh random id. Main thread only.
//
// The owner's button comes back through setResponseHandler as (notification id, action id): the action ids
// below, or the server's own key for a click on the notice itself, which is no button of ours.
// Nothing to set up at launch: the center is ready once made, and freedesktop servers show a notice whatever
// window is in front. A notice's thread ("approvals", "receipts") has no freedesktop counterpart and is not sent.
#include "HarbinodeCore/Records/JobNotice.hpp"
#include "HarbinodePlatform/Desktop/NotificationCenter.hpp"

#include <memory>
#include <string>

namespace harbinode {

class Notifier {
public:
    static constexpr const char* kApprovalCategory = "harbinode.approval";
    static constexpr const char* kApproveAction = "harbinode.approve";
    static constexpr const char* kDeclineAction = "harbinode.decline";

    explicit Notifier(std::shared_ptr<NotificationCenter> center);

    // Shows the notice under `id`. Never fails towards the caller.
    void post(const JobNotice& notice, const std::string& id);
    // Removes the notice with that id, shown or on its way; an unknown id does nothing.
    void withdraw(const std::string& id);
    void setResponseHandler(NotificationCenter::ResponseHandler handler);

    // What the desktop is asked to show for a notice.
    static DesktopNotification notificationFor(const JobNotice& notice);

private:
    std::shared_ptr<NotificationCenter> center_;
};

}  // namespace harbinode
