#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QString>

// systemd-logind's Inhibit, as far as a program that keeps the machine awake
// meets it: each call hands out the write end of a pipe and the lock lasts
// until every copy of it is closed, which this fake sees as the end of the
// pipe it keeps. It owns org.freedesktop.login1 on the tests' private session
// bus through a connection of its own and answers from this thread's event loop.
class FakeLogind : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    enum class Mode
    {
        Answering,
        Refusing, // answers with AccessDenied, as logind does for a session polkit does not trust
        Silent,   // takes the call and never answers, as a hung service would
    };

    struct Request
    {
        QString what;
        QString who;
        QString why;
        QString mode;
    };

    explicit FakeLogind(Mode mode = Mode::Answering);
    ~FakeLogind() override;

    bool isRegistered() const { return registered_; }
    QList<Request> requests() const { return requests_; }
    // Locks handed out whose descriptor some process still holds open.
    int heldLocks() const;

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                                 const QString& mode);

private:
    Mode mode_;
    QDBusConnection bus_;
    bool registered_ = false;
    QList<Request> requests_;
    QList<int> readEnds_;
};
