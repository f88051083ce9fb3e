/*
 * Plays polkit's authority on a test's bus, giving each authorization check the answer the test
 * chose. Object passes messages to handle(), which unpacks and records a CheckAuthorization call,
 * then replies according to answer_ or, for noAnswer, keeps the message in unanswered_. A later
 * CancelCheckAuthorization with the same id ends such a call with an error. A mutex guards the
 * chosen answer, the records and the waiting calls, so the test can change or read them while
 * calls come in.
 */
#include "Support/Desktop/FakePolkitAuthority.hpp"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>

#include <stdexcept>

namespace harbinode::testing {

namespace {

const QString kAuthorityPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");

// Builds polkit's result structure, (bba{ss}). Qt can't marshal it from a plain type here, so it
// is written by hand; the map's key and value types are given up front, which lets an empty map
// keep its a{ss} signature.
QDBusArgument result(bool authorized, bool challenge, const QMap<QString, QString>& details) {
    QDBusArgument argument;
    argument.beginStructure();
    argument << authorized << challenge;
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (auto it = details.begin(); it != details.end(); ++it) {
        argument.beginMapEntry();
        argument << it.key() << it.value();
        argument.endMapEntry();
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

}  // namespace

// Returning true leaves replying to handle(), so with noAnswer the caller really gets nothing
// rather than an error from Qt.
class FakePolkitAuthority::Object : public QDBusVirtualObject {
public:
    explicit Object(FakePolkitAuthority& authority) : authority_(authority) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        authority_.handle(message);
        return true;
    }

private:
    FakePolkitAuthority& authority_;
};

FakePolkitAuthority::FakePolkitAuthority(const std::string& busAddress, Answer answer)
    : connectionName_(QStringLiteral("fake-polkit-%1").arg(reinterpret_cast<quintptr>(this))),
      connection_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_)),
      object_(std::make_unique<Object>(*this)),
      answer_(answer) {
    if (!connection_.isConnected()) throw std::runtime_error("the fake authority cannot reach the bus");
    // The object is in place before the name is, so no client can find the authority without its
    // path.
    if (!connection_.registerVirtualObject(kAuthorityPath, object_.get()) ||
        !connection_.registerService(QStringLiteral("org.freedesktop.PolicyKit1")))
        throw std::runtime_error("the fake authority cannot register");
}

// Unregistering comes first because object_ is destroyed only after this body, and the connection
// must not refer to it then.
FakePolkitAuthority::~FakePolkitAuthority() {
    connection_.unregisterObject(kAuthorityPath);
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Applies to checks handled from now on; one already waiting under noAnswer stays waiting until it
// is cancelled.
void FakePolkitAuthority::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

std::vector<CheckAuthorizationCall> FakePolkitAuthority::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakePolkitAuthority::cancellations() const {
    std::lock_guard lock(mutex_);
    return cancellations_;
}

void FakePolkitAuthority::handle(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (message.member() == QStringLiteral("CancelCheckAuthorization") && message.signature() == QStringLiteral("s")) {
        const std::string id = args[0].toString().toStdString();
        // A default QDBusMessage has the type InvalidMessage, so the type test further down tells
        // whether a waiting call was found.
        QDBusMessage waiting;
        {
            std::lock_guard lock(mutex_);
            cancellations_.push_back(id);
            // Taking the call out of the map means a second cancellation of the same id finds
            // nothing: it is recorded and answered, but no second error goes out.
            auto found = unanswered_.find(id);
            if (found != unanswered_.end()) {
                waiting = found->second;
                unanswered_.erase(found);
            }
        }
        // The waiting check gets its error first, then the cancellation its own reply; both go out
        // after the lock is released.
        if (waiting.type() == QDBusMessage::MethodCallMessage)
            connection_.send(waiting.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                                      QStringLiteral("Authorization check has been cancelled")));
        connection_.send(message.createReply());
        return;
    }
    // Matching the full signature is what allows args[0] to args[4] to be read below without
    // checks. Calls turned away here are not recorded.
    if (message.member() != QStringLiteral("CheckAuthorization") ||
        message.signature() != QStringLiteral("(sa{sv})sa{ss}us")) {
        connection_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                  QStringLiteral("not what polkit takes")));
        return;
    }

    CheckAuthorizationCall call;
    // The unique bus name of the caller, as filled in by the bus.
    call.sender = message.service().toStdString();
    // QDBusArgument is read strictly forward, so the begin, read and end calls must follow the
    // signature (sa{sv}): first the kind, then the map.
    const QDBusArgument subject = args[0].value<QDBusArgument>();
    subject.beginStructure();
    QString kind;
    subject >> kind;
    call.subjectKind = kind.toStdString();
    subject.beginMap();
    while (!subject.atEnd()) {
        QString key;
        QDBusVariant value;
        subject.beginMapEntry();
        subject >> key >> value;
        subject.endMapEntry();
        // Values of different types are all kept as text: a number 1234 becomes "1234". One that
        // has no string form becomes empty.
        call.subject[key.toStdString()] = value.variant().toString().toStdString();
    }
    subject.endMap();
    subject.endStructure();
    call.actionID = args[1].toString().toStdString();
    const QDBusArgument details = args[2].value<QDBusArgument>();
    details.beginMap();
    while (!details.atEnd()) {
        QString key;
        QString value;
        details.beginMapEntry();
        details >> key >> value;
        details.endMapEntry();
        call.details[key.toStdString()] = value.toStdString();
    }
    details.endMap();
    call.flags = args[3].toUInt();
    call.cancellationID = args[4].toString().toStdString();

    Answer answer;
    {
        // Recording the call and picking its answer under one lock means a test that sees the call
        // in calls() and then calls setAnswer() cannot change the reply to that call.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        answer = answer_;
        if (answer == Answer::noAnswer) {
            // Keyed by cancellation id: a second waiting call with the same id replaces the first,
            // which can then no longer be answered.
            unanswered_[call.cancellationID] = message;
            return;
        }
    }
    switch (answer) {
        case Answer::authorized:
            connection_.send(message.createReply(QVariant::fromValue(result(true, false, {}))));
            break;
        // A plain refusal: neither authorized nor open to a challenge, with no details to say why.
        case Answer::notAuthorized:
            connection_.send(message.createReply(QVariant::fromValue(result(false, false, {}))));
            break;
        case Answer::dismissed:
            // The same two flags as a plain refusal; only the polkit.dismissed detail tells that
            // the user closed the dialog.
            connection_.send(message.createReply(
                QVariant::fromValue(result(false, false, {{QStringLiteral("polkit.dismissed"), QStringLiteral("true")}}))));
            break;
        // Not authorized as things stand, but could be after authentication.
        case Answer::challenge:
            connection_.send(message.createReply(QVariant::fromValue(result(false, true, {}))));
            break;
        // The same error name as a cancelled waiting call gets, but sent at once and without any
        // cancellation request.
        case Answer::cancelledError:
            connection_.send(message.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                                      QStringLiteral("Authentication was cancelled")));
            break;
        case Answer::unknownAction:
            connection_.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
                QStringLiteral("Action %1 is not registered").arg(QString::fromStdString(call.actionID))));
            break;
        // A bare boolean where the caller expects the (bba{ss}) structure, to show how it copes
        // with a reply of the wrong shape.
        case Answer::malformed:
            connection_.send(message.createReply(QList<QVariant>{true}));
            break;
        // Already returned above, under the lock; the case is here so that the switch names this
        // value too.
        case Answer::noAnswer:
            break;
    }
}

}  // namespace harbinode::testing
