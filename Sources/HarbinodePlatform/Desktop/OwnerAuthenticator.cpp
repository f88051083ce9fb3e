/*
 * Asks polkit over D-Bus whether the person at the computer confirms an action, and reduces the
 * answer to one of three outcomes. authenticate() builds a CheckAuthorization call about this
 * process's own bus name, sends it without blocking, and hands the reply to outcomeOf(), whose
 * result goes to the caller's completion. Only a well-formed reply with is_authorized set gives
 * confirmed; errors and unexpected replies never do. When no answer comes in time, the open
 * question is cancelled before the completion runs.
 */
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QObject>
#include <QString>

namespace harbinode {

namespace {

const QString kPolkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPolkitPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kPolkitInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
constexpr uint kAllowUserInteraction = 1;

QString polkitText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// (bba{ss}): is_authorized, is_challenge, details.
OwnerAuthentication outcomeOf(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // The owner pressed Cancel in an agent that reports it as an error.
        if (reply.errorName() == QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"))
            return OwnerAuthentication::declined;
        return OwnerAuthentication::unavailable;
    }
    // The signature is checked before any value is read, as the extraction below relies on exactly
    // this layout.
    if (reply.signature() != QStringLiteral("(bba{ss})") || reply.arguments().size() != 1)
        return OwnerAuthentication::unavailable;
    const QDBusArgument result = reply.arguments().at(0).value<QDBusArgument>();
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
    result.beginStructure();
    result >> authorized >> challenge >> details;
    result.endStructure();
    // Authorized wins whatever the challenge flag says. Of the rest, (false, true) gives
    // unavailable and (false, false) gives declined.
    if (authorized) return OwnerAuthentication::confirmed;
    // A challenge left open after interaction was allowed means no agent was there to ask.
    return challenge ? OwnerAuthentication::unavailable : OwnerAuthentication::declined;
}

}  // namespace

const char* describe(OwnerAuthentication outcome) {
    switch (outcome) {
        case OwnerAuthentication::confirmed: return "confirmed";
        case OwnerAuthentication::declined: return "declined";
        case OwnerAuthentication::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unavailable";
}

// A QObject so that it can own the watchers and serve as context for their handlers: a reply that
// comes after its destruction calls nothing.
class PolkitOwnerAuthenticator::Impl : public QObject {
public:
    Impl(std::optional<std::string> busAddress, std::string actionID, std::chrono::milliseconds answerWithin)
        : connectionName_(QStringLiteral("harbinode-polkit-%1").arg(reinterpret_cast<quintptr>(this))),
          connection_(busAddress ? QDBusConnection::connectToBus(polkitText(*busAddress), connectionName_)
                                 : QDBusConnection::systemBus()),
          ownsConnection_(busAddress.has_value()),
          actionID_(polkitText(actionID)),
          answerWithin_(answerWithin) {}

    ~Impl() override {
        if (ownsConnection_) QDBusConnection::disconnectFromBus(connectionName_);
    }

    void authenticate(Completion completion) {
        if (!connection_.isConnected()) {
            // Queued rather than called directly, so the completion runs from the event loop after
            // authenticate() has returned, here as on the normal path.
            QMetaObject::invokeMethod(
                this, [completion] { completion(OwnerAuthentication::unavailable); }, Qt::QueuedConnection);
            return;
        }
        // Unique per question, so a question that outlives its time can be cancelled by name.
        const QString cancellationID = QStringLiteral("harbinode-approve-%1").arg(++questions_);

        // The subject is a kind plus a map of details, (sa{sv}) in D-Bus terms; QDBusVariant gives
        // the map values their variant type.
        QDBusArgument subject;
        subject.beginStructure();
        subject << QStringLiteral("system-bus-name");
        subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
        subject.beginMapEntry();
        // The bus itself assigned this unique name to the connection, so polkit can look up the
        // process behind it.
        subject << QStringLiteral("name") << QDBusVariant(connection_.baseService());
        subject.endMapEntry();
        subject.endMap();
        subject.endStructure();
        QDBusArgument details;
        // Empty, but opened with its types so that it goes out as a{ss}, as the call's signature
        // requires.
        details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
        details.endMap();

        QDBusMessage call = QDBusMessage::createMethodCall(kPolkitService, kPolkitPath, kPolkitInterface,
                                                           QStringLiteral("CheckAuthorization"));
        call << QVariant::fromValue(subject) << actionID_ << QVariant::fromValue(details) << kAllowUserInteraction
             << cancellationID;
        // The call takes an int, so long limits are capped: 5 minutes pass as 300000, while
        // anything over INT32_MAX milliseconds, about 24.8 days, becomes INT32_MAX.
        const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(answerWithin_.count(), INT32_MAX));
        auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call, timeout), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [this, completion, cancellationID](QDBusPendingCallWatcher* w) {
                             const QDBusMessage reply = w->reply();
                             w->deleteLater();
                             // Other errors already end the question; only without a reply can it
                             // still be open at polkit. outcomeOf() then makes it unavailable.
                             if (reply.type() == QDBusMessage::ErrorMessage && w->error().type() == QDBusError::NoReply)
                                 cancel(cancellationID);
                             completion(outcomeOf(reply));
                         });
    }

private:
    void cancel(const QString& cancellationID) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPolkitService, kPolkitPath, kPolkitInterface,
                                                           QStringLiteral("CancelCheckAuthorization"));
        call << cancellationID;
        connection_.send(call);
    }

    // Declared before connection_, whose initialiser uses it.
    QString connectionName_;
    QDBusConnection connection_;
    bool ownsConnection_;
    QString actionID_;
    std::chrono::milliseconds answerWithin_;
    quint64 questions_ = 0;
};

PolkitOwnerAuthenticator::PolkitOwnerAuthenticator(std::optional<std::string> busAddress, std::string actionID,
                                                   std::chrono::milliseconds answerWithin)
    : impl_(std::make_unique<Impl>(std::move(busAddress), std::move(actionID), answerWithin)) {}

PolkitOwnerAuthenticator::~PolkitOwnerAuthenticator() = default;

void PolkitOwnerAuthenticator::authenticate(const std::string& /*reason*/, Completion completion) {
    impl_->authenticate(std::move(completion));
}

}  // namespace harbinode
