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
// ask it to come to the front and then exit.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString& programDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this is the only copy on the folder, now holding it. A folder
    // where no lock can be made (read-only) is not held by anyone: true.
    bool claim();

    // Asks the copy that holds the folder to come to the front; false when it
    // does not answer within `timeoutMs`. Waits in a local event loop.
    bool handOver(int timeoutMs = 3000);
    // For a copy that lost the claim: hands over, or tells the user that the
    // running copy does not answer. The exit status for the program.
    int handOverOrSay(const QString& title);

signals:
    // A later copy on the same folder asked this one to come to the front.
    void activationRequested();

private:
    void answerLaterCopies();
    void answer();

    QString lockPath_;
    QString serverName_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};
