#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <optional>

class QDBusPendingCallWatcher;

// Keeps the machine from suspending or going idle while a purchase waits or
// polls: a sleep that falls in the hours a purchase runs would stop it, and the
// item sells out meanwhile. systemd-logind hands out a "block" lock on "sleep"
// and "idle" that lasts as long as its file descriptor stays open; where the
// session offers no logind (a sandbox, a refusal), the desktop portal's Inhibit
// with the suspend and idle flags is asked instead. Nothing here waits for a
// service: one that is missing or never answers leaves the machine as it was.
class SleepInhibitor : public QObject
{
    Q_OBJECT

public:
    // None: the system bus (logind) and the session bus (the portal), looked
    // up at the first `take`, so that a window that never purchases never
    // connects to them.
    explicit SleepInhibitor(std::optional<QDBusConnection> systemBus = {},
                            std::optional<QDBusConnection> sessionBus = {}, QObject* parent = nullptr);
    ~SleepInhibitor() override;

    // Returns at once; `taken` follows when a service grants the lock.
    void take();
    // Lets the machine sleep again, also when the answer to `take` is still on its way.
    void release();
    bool isHeld() const { return lock_.isValid() || !portalRequest_.isEmpty(); }

signals:
    void taken();

private:
    void askLogind();
    void askPortal();
    void onLogindAnswer(QDBusPendingCallWatcher* call);
    void onPortalAnswer(QDBusPendingCallWatcher* call);
    void closePortalRequest();

    QDBusConnection& systemBus();
    QDBusConnection& sessionBus();

    std::optional<QDBusConnection> systemBus_;
    std::optional<QDBusConnection> sessionBus_;
    bool wanted_ = false;
    bool asking_ = false;
    QDBusUnixFileDescriptor lock_; // logind's lock: held while this descriptor is open
    QString portalRequest_;        // the portal's lock: held until this request is closed
};
