#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One copy of the program per program folder: two copies on the same
// config.json and cookie file would share one login and one cart, and each
// would order what the other put in it.
//
// The first copy holds a lock on a file in the folder (the kernel lets it go
// when the process ends, however it ends) and listens for later copies, which
// ask it to come to the front and then exit. The lock must be the user's own
// plain file: a lock that cannot be trusted stops the start rather than let
// two copies run. The channel between copies reaches only the same user: its
// socket lives in an owner-only folder, and each end checks whose process the
// other is before it acts on what it says.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim
    {
        Held,    // this is the only copy on the folder, now holding it
        Running, // another copy of this user holds the folder
        Refused, // the lock cannot be trusted; refusal() says why
    };

    explicit SingleInstance(const QString& programDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Why the last claim was refused, for the user; empty otherwise.
    QString refusal() const { return refusal_; }

    // Asks the copy that holds the folder to come to the front; false when it
    // does not answer within `timeoutMs`, or when what answers is not this
    // user's. Waits in a local event loop.
    bool handOver(int timeoutMs = 3000);
    // For a copy that did not get the folder: says why the lock was refused, or
    // hands over, or tells the user that the running copy does not answer. The
    // text also goes to the standard error stream. The exit status for the program.
    int handOverOrSay(const QString& title);

    // The local socket copies talk through; empty when no owner-only folder
    // could be had for it (then no copy answers, and a later one says so).
    QString channelPath() const { return serverName_; }

signals:
    // A later copy of the same user on the same folder asked this one to come to the front.
    void activationRequested();

private:
    void answerLaterCopies();
    void answer();
    Claim refuse(const QString& reason, const QString& remedy);

    QString lockPath_;
    QString channelProblem_; // before serverName_, which fills it in
    QString serverName_;
    QString refusal_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};
