#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// A desktop notification service (the freedesktop Notifications interface)
// that records what it is asked to show. It owns org.freedesktop.Notifications
// on the session bus through a connection of its own, so the code under test
// meets it as another peer on the bus; it answers from this thread's event loop.
class FakeNotificationService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    enum class Mode
    {
        Answering,
        Silent, // takes Notify calls and never answers them, as a hung service would
    };

    struct Notification
    {
        uint id = 0;
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
    };

    explicit FakeNotificationService(Mode mode = Mode::Answering);
    ~FakeNotificationService() override;

    // False when the name could not be had (another service holds it).
    bool isRegistered() const { return registered_; }
    QList<Notification> notifications() const { return notifications_; }

    // Waits until every call this process's own session-bus connection sent
    // before has reached the service; false if the service did not answer in time.
    bool flush() const;

    // Plays the user: clicks the notification, or dismisses it.
    void invokeAction(uint id, const QString& action);
    void dismiss(uint id);

public slots:
    Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                             const QString& summary, const QString& body, const QStringList& actions,
                             const QVariantMap& hints, int expireTimeout);
    Q_SCRIPTABLE QStringList GetCapabilities() const;
    Q_SCRIPTABLE void CloseNotification(uint id);
    Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) const;

signals:
    Q_SCRIPTABLE void NotificationClosed(uint id, uint reason);
    Q_SCRIPTABLE void ActionInvoked(uint id, const QString& actionKey);

private:
    Mode mode_;
    QDBusConnection bus_;
    bool registered_ = false;
    QList<Notification> notifications_;
    uint lastId_ = 0;
};
