#include "ui/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
const QString APP_NAME = QStringLiteral("Trovix");
// The installed desktop entry, for a program that has not named its own.
const QString DESKTOP_ENTRY = QStringLiteral("org.trovix.Trovix");
// The action a service invokes when the notification itself is clicked.
const QString DEFAULT_ACTION = QStringLiteral("default");
const QString DEFAULT_ACTION_LABEL = QStringLiteral("打开 Trovix");
constexpr int SERVICE_DEFAULT_TIMEOUT = -1;

// The program's desktop entry (the practice program has its own), without ".desktop".
QString desktopEntry()
{
    const QString named = QGuiApplication::desktopFileName();
    return named.isEmpty() ? DESKTOP_ENTRY : named;
}

} // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    // Any sender: the service's unique name is not asked for, so that nothing
    // waits here and a service started later (D-Bus activation) is heard too.
    bus_.connect(QString(), PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(QString(), PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotifier::show(const Notice& notice)
{
    if (!bus_.isConnected())
        return; // no session bus at all: a call would never be answered, not even with an error
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), desktopEntry()},
        {QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.urgency))},
        {QStringLiteral("sound-name"), notice.soundName},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    // Services that announce "body-markup" read the body as markup: a "<" or
    // "&" in the user's SKU must stay text.
    call << APP_NAME << uint(0) << QString() << notice.summary << notice.body.toHtmlEscaped()
         << QStringList{DEFAULT_ACTION, DEFAULT_ACTION_LABEL} << hints << SERVICE_DEFAULT_TIMEOUT;
    ++sending_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DesktopNotifier::onShown);
}

void DesktopNotifier::onShown(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    --sending_;
    const QDBusPendingReply<uint> reply = *call;
    // An error (no service, no answer in time) leaves nothing to follow.
    if (reply.isValid())
        shown_.insert(reply.value());
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action)
{
    if (action == DEFAULT_ACTION && shown_.contains(id))
        emit clicked();
}

void DesktopNotifier::onNotificationClosed(uint id, uint)
{
    shown_.remove(id);
}
