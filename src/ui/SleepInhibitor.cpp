#include "ui/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString LOGIND_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIND_PATH = QStringLiteral("/org/freedesktop/login1");
const QString LOGIND_INTERFACE = QStringLiteral("org.freedesktop.login1.Manager");
// "idle" as well as "sleep": a desktop set to suspend when idle does so through
// its idle action, which a sleep lock alone does not hold back. A "delay" lock
// only postpones a suspend by seconds; "block" keeps the machine awake.
const QString LOGIND_WHAT = QStringLiteral("sleep:idle");
const QString LOGIND_MODE = QStringLiteral("block");

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString PORTAL_INTERFACE = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString PORTAL_REQUEST_INTERFACE = QStringLiteral("org.freedesktop.portal.Request");
constexpr uint PORTAL_SUSPEND = 4;
constexpr uint PORTAL_IDLE = 8;

const QString WHO = QStringLiteral("Trovix");
// Shown by the desktop when the user tries to suspend, and by `systemd-inhibit --list`.
const QString WHY = QStringLiteral("正在等待商品有货并下单");

} // namespace

SleepInhibitor::SleepInhibitor(std::optional<QDBusConnection> systemBus,
                               std::optional<QDBusConnection> sessionBus, QObject* parent)
    : QObject(parent), systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus))
{
}

SleepInhibitor::~SleepInhibitor()
{
    release();
}

void SleepInhibitor::take()
{
    wanted_ = true;
    if (isHeld() || asking_)
        return;
    asking_ = true;
    askLogind();
}

void SleepInhibitor::release()
{
    wanted_ = false;
    lock_ = QDBusUnixFileDescriptor(); // closes our copy: logind drops the lock
    closePortalRequest();
}

QDBusConnection& SleepInhibitor::systemBus()
{
    if (!systemBus_)
        systemBus_ = QDBusConnection::systemBus();
    return *systemBus_;
}

QDBusConnection& SleepInhibitor::sessionBus()
{
    if (!sessionBus_)
        sessionBus_ = QDBusConnection::sessionBus();
    return *sessionBus_;
}

void SleepInhibitor::askLogind()
{
    // Without file descriptor passing logind's lock could not be held at all.
    if (!systemBus().isConnected() ||
        !(systemBus().connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        askPortal();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(LOGIND_SERVICE, LOGIND_PATH, LOGIND_INTERFACE,
                                                       QStringLiteral("Inhibit"));
    call << LOGIND_WHAT << WHO << WHY << LOGIND_MODE;
    auto* watcher = new QDBusPendingCallWatcher(systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &SleepInhibitor::onLogindAnswer);
}

void SleepInhibitor::onLogindAnswer(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (!wanted_) {
        asking_ = false;
        return; // released meanwhile: a descriptor in the reply closes with it
    }
    // No logind, or one that refuses this session (polkit): the portal may still grant it.
    if (!reply.isValid() || !reply.value().isValid()) {
        askPortal();
        return;
    }
    asking_ = false;
    lock_ = reply.value();
    emit taken();
}

void SleepInhibitor::askPortal()
{
    if (!sessionBus().isConnected()) {
        asking_ = false;
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_INTERFACE,
                                                       QStringLiteral("Inhibit"));
    const QVariantMap options{{QStringLiteral("reason"), WHY}};
    call << QString() << uint(PORTAL_SUSPEND | PORTAL_IDLE) << options;
    auto* watcher = new QDBusPendingCallWatcher(sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &SleepInhibitor::onPortalAnswer);
}

void SleepInhibitor::onPortalAnswer(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    asking_ = false;
    const QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (!reply.isValid())
        return; // nobody keeps the machine awake; the purchase runs all the same
    portalRequest_ = reply.value().path();
    if (wanted_)
        emit taken();
    else
        closePortalRequest();
}

void SleepInhibitor::closePortalRequest()
{
    if (portalRequest_.isEmpty())
        return;
    // Sent without waiting for an answer: there is nothing to do with one.
    sessionBus().send(QDBusMessage::createMethodCall(PORTAL_SERVICE, portalRequest_, PORTAL_REQUEST_INTERFACE,
                                                     QStringLiteral("Close")));
    portalRequest_.clear();
}
