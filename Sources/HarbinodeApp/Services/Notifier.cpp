/*
 * Turns a JobNotice into what the desktop shows and forwards posts, withdrawals and the response
 * handler to the shared center. No ids are remembered here, so the caller must withdraw with the
 * id it posted.
 */
#include "HarbinodeApp/Services/Notifier.hpp"

namespace harbinode {

Notifier::Notifier(std::shared_ptr<NotificationCenter> center) : center_(std::move(center)) {}

DesktopNotification Notifier::notificationFor(const JobNotice& notice) {
    DesktopNotification notification;
    notification.title = notice.title();
    notification.body = notice.body();
    // Only this kind gets buttons; the first half of each pair is the action id by which a
    // response handler tells approve from decline.
    if (notice.kind() == JobNotice::Kind::approvalNeeded) {
        notification.actions = {{kApproveAction, "Approve"}, {kDeclineAction, "Decline"}};
        notification.timeSensitive = true;
    }
    return notification;
}

void Notifier::post(const JobNotice& notice, const std::string& id) { center_->post(id, notificationFor(notice)); }

void Notifier::withdraw(const std::string& id) { center_->withdraw(id); }

void Notifier::setResponseHandler(NotificationCenter::ResponseHandler handler) {
    center_->setResponseHandler(std::move(handler));
}

}  // namespace harbinode
