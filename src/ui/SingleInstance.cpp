#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString LOCK_FILE = QStringLiteral(".trovix.lock");
const QByteArray RAISE = QByteArrayLiteral("raise\n");
const QByteArray RAISED = QByteArrayLiteral("raised\n");

// The listening socket, the same for every copy on the folder however its path
// is spelled. Hashed: a socket's path is limited to about a hundred bytes. In
// the user's own runtime folder, where no other user can take the name.
QString serverNameFor(const QString& programDir)
{
    const QString canonical = QFileInfo(programDir).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash(
        QFile::encodeName(canonical.isEmpty() ? programDir : canonical), QCryptographicHash::Sha256);
    const QString name = QStringLiteral("trovix-") + QString::fromLatin1(digest.toHex().left(32));
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
}

} // namespace

SingleInstance::SingleInstance(const QString& programDir, QObject* parent)
    : QObject(parent), lockPath_(QDir(programDir).filePath(LOCK_FILE)), serverName_(serverNameFor(programDir))
{
}

SingleInstance::~SingleInstance()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool SingleInstance::claim()
{
    const QByteArray path = QFile::encodeName(lockPath_);
    lockFd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0)
        return true;
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    answerLaterCopies();
    return true;
}

void SingleInstance::answerLaterCopies()
{
    // Holding the lock, a socket left by a copy that was killed is ours to replace.
    QLocalServer::removeServer(serverName_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_))
        return; // later copies find nobody to answer them and say so
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

void SingleInstance::answer()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == RAISE) {
                emit activationRequested();
                socket->write(RAISED);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::handOver(int timeoutMs)
{
    QLocalSocket socket;
    QEventLoop loop;
    bool raised = false;
    connect(&socket, &QLocalSocket::connected, &loop, [&socket] { socket.write(RAISE); });
    connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
        if (socket.canReadLine()) {
            raised = socket.readLine() == RAISED;
            loop.quit();
        }
    });
    connect(&socket, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToServer(serverName_);
    if (socket.state() != QLocalSocket::UnconnectedState)
        loop.exec();
    return raised;
}

int SingleInstance::handOverOrSay(const QString& title)
{
    if (handOver())
        return 0;
    QMessageBox box(QMessageBox::Warning, title,
                    QStringLiteral("Trovix 已经在使用这个文件夹中的设置和登录，但没有响应。"
                                   "请先关闭正在运行的 Trovix，再重新打开。"));
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
    return 1;
}
