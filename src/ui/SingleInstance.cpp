#include "ui/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString LOCK_FILE = QStringLiteral(".trovix.lock");
const QByteArray RAISE = QByteArrayLiteral("raise\n");
const QByteArray RAISED = QByteArrayLiteral("raised\n");

// strerror may write its text into a buffer shared by every thread; GNU
// strerror_r writes into ours or hands back a text that never changes.
QString systemError(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// A folder only this user can enter: a directory itself (not a link to one),
// the user's, closed to everyone else. Our own folder, loosened by the user's
// hand, is closed again; a folder of the session's is taken as it is or not at all.
bool ownerOnlyFolder(const QString& folder, bool ours, QString* problem)
{
    const QString shown = QDir::toNativeSeparators(folder);
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        *problem = error == ELOOP || error == ENOTDIR
                       ? QStringLiteral("%1 不是文件夹，或是符号链接").arg(shown)
                       : QStringLiteral("无法打开 %1：%2").arg(shown, systemError(error));
        return false;
    }
    struct stat st = {};
    bool fit = ::fstat(fd, &st) == 0;
    if (!fit)
        *problem = QStringLiteral("无法读取 %1 的属性：%2").arg(shown, systemError(errno));
    else if (st.st_uid != ::geteuid()) {
        fit = false;
        *problem = QStringLiteral("%1 属于另一个用户").arg(shown);
    } else if ((st.st_mode & 077) != 0 && (!ours || ::fchmod(fd, 0700) != 0)) {
        fit = false;
        *problem = QStringLiteral("其他用户可以进入 %1").arg(shown);
    }
    ::close(fd);
    return fit;
}

// Where this user's copies meet: the session's runtime folder when it is as it
// should be, else a folder of our own under the temporary folder, named for the
// user so that two users never share it.
QString channelFolder(QString* problem)
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && ownerOnlyFolder(runtime, false, problem))
        return runtime;
    QString own = QDir(QDir::tempPath()).filePath(QStringLiteral("trovix-%1").arg(::geteuid()));
    ::mkdir(QFile::encodeName(own).constData(), 0700); // an existing one is checked like a new one
    if (ownerOnlyFolder(own, true, problem)) {
        problem->clear();
        return own;
    }
    return QString();
}

// The listening socket, the same for every copy on the folder however its path
// is spelled. Hashed: a socket's path is limited to about a hundred bytes.
QString serverNameFor(const QString& programDir, QString* problem)
{
    const QString folder = channelFolder(problem);
    if (folder.isEmpty())
        return QString();
    const QString canonical = QFileInfo(programDir).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash(
        QFile::encodeName(canonical.isEmpty() ? programDir : canonical), QCryptographicHash::Sha256);
    return QDir(folder).filePath(QStringLiteral("trovix-") + QString::fromLatin1(digest.toHex().left(32)));
}

// The uid of the process at the other end of a local socket, as the kernel
// recorded it when that process connected or listened.
bool peerIsThisUser(const QLocalSocket& socket)
{
    const qintptr fd = socket.socketDescriptor();
    ucred peer = {};
    socklen_t size = sizeof peer;
    return fd >= 0 && ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof peer && peer.uid == ::geteuid();
}

// The effective uid of a process, from its status (readable whoever it is, even
// when the process keeps its memory to itself); -1 when it cannot be told.
long long processUid(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        long long real = -1, effective = -1;
        fields >> real >> effective;
        return effective;
    }
    return -1;
}

// Whether the flock on the lock file is held only by processes of other users.
// A holder that cannot be told (gone meanwhile, or in another PID namespace)
// counts as the user's own: the later copy then asks it to come to the front.
bool heldByAnotherUser(const struct stat& lock)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    bool other = false;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234 0 EOF"; a waiter has "->" after the number.
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, file;
        fields >> number >> type >> mode >> access >> pid >> file;
        if (type != "FLOCK" || pid.empty() || pid.front() == '-')
            continue;
        const auto inode = file.rfind(':');
        if (inode == std::string::npos || file.substr(inode + 1) != std::to_string(lock.st_ino))
            continue;
        const long long uid = processUid(pid);
        if (uid < 0 || uid == static_cast<long long>(::geteuid()))
            return false;
        other = true;
    }
    return other;
}

} // namespace

SingleInstance::SingleInstance(const QString& programDir, QObject* parent)
    : QObject(parent), lockPath_(QDir(programDir).filePath(LOCK_FILE)),
      serverName_(serverNameFor(programDir, &channelProblem_))
{
}

SingleInstance::~SingleInstance()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::refuse(const QString& reason, const QString& remedy)
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
    refusal_ = reason + QStringLiteral("Trovix 没有启动，以免两个副本同时使用同一份设置和登录。") + remedy;
    return Claim::Refused;
}

SingleInstance::Claim SingleInstance::claim()
{
    refusal_.clear();
    const QString shown = QDir::toNativeSeparators(lockPath_);
    const QString removeIt = QStringLiteral("请删除这个文件后重新打开。");
    // No link is followed, and nothing planted at the name (a FIFO) can make the open wait.
    lockFd_ = ::open(QFile::encodeName(lockPath_).constData(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        const int error = errno;
        if (error == ELOOP)
            return refuse(QStringLiteral("锁文件 %1 是符号链接。").arg(shown), removeIt);
        return refuse(QStringLiteral("无法打开锁文件 %1：%2。").arg(shown, systemError(error)), QString());
    }
    struct stat st = {};
    if (::fstat(lockFd_, &st) != 0)
        return refuse(QStringLiteral("无法读取锁文件 %1 的属性：%2。").arg(shown, systemError(errno)),
                      QString());
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("锁文件 %1 不是普通文件。").arg(shown), removeIt);
    if (st.st_uid != ::geteuid())
        return refuse(QStringLiteral("锁文件 %1 属于另一个用户。").arg(shown), removeIt);
    // Opened by nobody else from now on, so that no one else can hold it.
    if ((st.st_mode & 07777) != 0600)
        ::fchmod(lockFd_, 0600);
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK)
            return refuse(QStringLiteral("无法锁定锁文件 %1：%2。").arg(shown, systemError(error)),
                          QString());
        if (heldByAnotherUser(st))
            return refuse(QStringLiteral("锁文件 %1 被另一个用户的程序占用。").arg(shown),
                          QStringLiteral("请先结束那个程序，再重新打开。"));
        ::close(lockFd_);
        lockFd_ = -1;
        return Claim::Running;
    }
    answerLaterCopies();
    return Claim::Held;
}

void SingleInstance::answerLaterCopies()
{
    if (serverName_.isEmpty())
        return; // later copies find nobody to answer them and say so
    // Holding the lock, a socket left by a copy that was killed is ours to replace.
    QLocalServer::removeServer(serverName_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_))
        return;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

void SingleInstance::answer()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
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
    if (serverName_.isEmpty())
        return false;
    QLocalSocket socket;
    QEventLoop loop;
    bool trusted = false;
    bool raised = false;
    connect(&socket, &QLocalSocket::connected, &loop, [&] {
        trusted = peerIsThisUser(socket);
        if (!trusted) {
            socket.abort();
            loop.quit();
            return;
        }
        socket.write(RAISE);
    });
    connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
        if (trusted && socket.canReadLine()) {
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
    return trusted && raised;
}

int SingleInstance::handOverOrSay(const QString& title)
{
    QString text = refusal_;
    if (text.isEmpty()) {
        if (handOver())
            return 0;
        text = serverName_.isEmpty()
                   ? QStringLiteral("Trovix 已经在使用这个文件夹中的设置和登录，但无法与它通信：%1。"
                                    "请先关闭正在运行的 Trovix，再重新打开。")
                         .arg(channelProblem_)
                   : QStringLiteral("Trovix 已经在使用这个文件夹中的设置和登录，但没有响应。"
                                    "请先关闭正在运行的 Trovix，再重新打开。");
    }
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Warning, title, text);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
    return 1;
}
