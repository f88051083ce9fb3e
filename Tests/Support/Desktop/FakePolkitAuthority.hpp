#pragma once
// A polkit authority of our own on a private bus: owns org.freedesktop.PolicyKit1, records each
// CheckAuthorization and answers as the test says.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harbinode::testing {

struct CheckAuthorizationCall {
    std::string sender;  // the caller's unique bus name
    std::string subjectKind;
    std::map<std::string, std::string> subject;  // text values of the subject's details
    std::string actionID;
    std::map<std::string, std::string> details;
    unsigned flags = 0;
    std::string cancellationID;
};

class FakePolkitAuthority {
public:
    enum class Answer {
        authorized,
        notAuthorized,     // the owner failed or refused
        dismissed,         // the owner closed the agent's dialog
        challenge,         // nobody could ask (no agent)
        cancelledError,    // org.freedesktop.PolicyKit1.Error.Cancelled
        unknownAction,     // org.freedesktop.PolicyKit1.Error.Failed, as for an action without a policy file
        noAnswer,          // never answers (until cancelled)
        malformed,         // a reply of the wrong shape
    };

    FakePolkitAuthority(const std::string& busAddress, Answer answer);
    ~FakePolkitAuthority();

    void setAnswer(Answer answer);
    std::vector<CheckAuthorizationCall> calls() const;
    std::vector<std::string> cancellations() const;

    class Object;

private:
    void handle(const QDBusMessage& message);

    QString connectionName_;
    QDBusConnection connection_;
    std::unique_ptr<Object> object_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<CheckAuthorizationCall> calls_;
    std::vector<std::string> cancellations_;
    std::map<std::string, QDBusMessage> unanswered_;
};

}  // namespace harbinode::testing
