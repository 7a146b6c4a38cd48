#include "support/FakeNotificationService.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTest>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");

// The reasons of NotificationClosed.
constexpr uint DISMISSED_BY_USER = 2;
constexpr uint CLOSED_BY_CALL = 3;

// One connection for every service of the process, kept open to the end.
const QString CONNECTION = QStringLiteral("trovix-fake-notifications");

} // namespace

FakeNotificationService::FakeNotificationService(Mode mode)
    : mode_(mode), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION))
{
    // The object is exported before the name is claimed, so a peer that sees the name finds the
    // object behind it. If the export fails, the name is not requested.
    registered_ =
        bus_.registerObject(
            PATH, this, QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals) &&
        bus_.registerService(SERVICE);
}

FakeNotificationService::~FakeNotificationService()
{
    bus_.unregisterService(SERVICE);
    bus_.unregisterObject(PATH);
}

bool FakeNotificationService::flush() const
{
    // GetCapabilities serves as a marker: D-Bus keeps the order of messages between two
    // connections, so its reply shows that earlier Notify calls were handled. It is answered in
    // Silent mode too.
    const QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("GetCapabilities"));
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
    // qWaitFor keeps the event loop running, which the service needs to answer; a blocking wait on
    // this thread would hold up the reply.
    return QTest::qWaitFor([&] { return pending.isFinished(); }, 10000) && !pending.isError();
}

void FakeNotificationService::invokeAction(uint id, const QString& action)
{
    // The action goes first, so a client that forgets the id on NotificationClosed still receives
    // it.
    emit ActionInvoked(id, action);
    emit NotificationClosed(id, DISMISSED_BY_USER);
}

void FakeNotificationService::dismiss(uint id)
{
    emit NotificationClosed(id, DISMISSED_BY_USER);
}

uint FakeNotificationService::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                     const QString& summary, const QString& body, const QStringList& actions,
                                     const QVariantMap& hints, int expireTimeout)
{
    // Ids start at 1, as 0 in replacesId means that nothing is replaced.
    const uint id = ++lastId_;
    notifications_.append({id, appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    if (mode_ == Mode::Silent)
        setDelayedReply(true); // and the reply never comes
    // After setDelayedReply(true), QtDBus does not send this value.
    return id;
}

QStringList FakeNotificationService::GetCapabilities() const
{
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup"),
            QStringLiteral("persistence"), QStringLiteral("sound")};
}

void FakeNotificationService::CloseNotification(uint id)
{
    emit NotificationClosed(id, CLOSED_BY_CALL);
}

QString FakeNotificationService::GetServerInformation(QString& vendor, QString& version,
                                                      QString& specVersion) const
{
    vendor = QStringLiteral("Trovix tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}
