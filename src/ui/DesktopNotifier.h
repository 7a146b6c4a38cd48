#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusPendingCallWatcher;

// Shows notifications through the desktop's notification service (the
// freedesktop Notifications interface on the session bus). Nothing here ever
// waits for the service: a desktop without one, or one that does not answer,
// simply shows nothing.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // The values of the freedesktop "urgency" hint.
    enum class Urgency : uchar
    {
        Low = 0,
        Normal = 1,
        Critical = 2, // the service keeps it on screen until the user dismisses it
    };

    struct Notice
    {
        QString summary;
        QString body; // plain text
        Urgency urgency = Urgency::Normal;
        QString soundName; // a name from the freedesktop sound theme
    };

    explicit DesktopNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);

    // Returns at once; the service answers, or not, later.
    void show(const Notice& notice);
    // Whether a notification is still on its way to the service: a program
    // that exits meanwhile may take it with it.
    bool isSending() const { return sending_ > 0; }

signals:
    // The user clicked one of the notifications shown by this notifier.
    void clicked();

private slots:
    // QtDBus delivers bus signals only to slots named by their signature.
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);

private:
    void onShown(QDBusPendingCallWatcher* call);

    QDBusConnection bus_;
    QSet<uint> shown_; // the service's ids of our notifications still on screen
    int sending_ = 0;
};
