#include "shop/ProgramDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>
#include <utility>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ProgramDirectory {

namespace {

const QString DESKTOP_ENTRY = QStringLiteral("org.trovix.Trovix.desktop");

// What the program keeps in its folder: the settings, the login (Session's
// cookies/<username>.cookies) and the lock of SingleInstance. Another user who
// can replace any of them can read the login or choose what the next Start buys.
const QStringList USED_INSIDE = {QStringLiteral("config.json"), QStringLiteral("cookies"),
                                 QStringLiteral("cookies/jd.cookies"), QStringLiteral(".trovix.lock")};

std::mutex noticeMutex;
QString pendingNotice;

void setNotice(const QString& text)
{
    const std::lock_guard lock(noticeMutex);
    pendingNotice = text;
}

bool ownedAndClosed(const struct stat& info)
{
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString path()
{
    return choose(executableDirectory(), userCanWrite);
}

bool installedUnderPrefix(const QString& executableDirectory)
{
    const QDir bin(executableDirectory);
    return bin.dirName() == QStringLiteral("bin") &&
           QFileInfo::exists(bin.absoluteFilePath(QStringLiteral("../share/applications/") + DESKTOP_ENTRY));
}

QString choose(const QString& executableDirectory, const std::function<bool(const QString&)>& userCanWrite)
{
    // `cmake --install --prefix ~/.local` leaves a bin folder the user can
    // write: the login and settings must not land among the executables.
    if (installedUnderPrefix(executableDirectory) || !userCanWrite(executableDirectory))
        return userDataDirectory();
    if (folderIsUsersAlone(executableDirectory))
        return executableDirectory;
    QString userData = userDataDirectory();
    setNotice(QStringLiteral("程序所在文件夹 %1 其他用户也能修改，设置和登录信息改存在 %2")
                  .arg(QDir::toNativeSeparators(executableDirectory), QDir::toNativeSeparators(userData)));
    return userData;
}

QString takeNotice()
{
    const std::lock_guard lock(noticeMutex);
    return std::exchange(pendingNotice, QString());
}

QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString userDataDirectory()
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A directory that cannot be made shows up later, when a file in it
    // cannot be written, with that file's own message.
    makeOwnerOnly(path);
    return path;
}

bool makeOwnerOnly(const QString& path)
{
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The folders to make, outermost first: ~/.local and ~/.local/share may be
    // missing on a new account, and whatever is made here is the user's alone.
    QStringList missing;
    for (QString at = target; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& dir : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(dir);
        if (::mkdir(name.constData(), S_IRWXU) != 0) {
            if (errno == EEXIST && QFileInfo(dir).isDir())
                continue; // made meanwhile by someone else: not ours to change
            return false;
        }
        // mkdir's mode is cut by the umask, which may take the owner's bits too.
        if (::chmod(name.constData(), S_IRWXU) != 0)
            return false;
    }
    return QFileInfo(target).isDir();
}

bool userCanWrite(const QString& directory)
{
    return ::access(QFile::encodeName(directory).constData(), W_OK | X_OK) == 0;
}

bool isUsersAlone(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {
    };
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISLNK(info.st_mode))
        return ownedAndClosed(info);
    // A link's own mode is always 0777 and means nothing; who made it does.
    if (info.st_uid != ::geteuid())
        return false;
    // A link to where nothing is yet would let whoever creates it there decide
    // what the program reads.
    return ::stat(name.constData(), &info) == 0 && ownedAndClosed(info);
}

bool folderIsUsersAlone(const QString& directory)
{
    if (!isUsersAlone(directory))
        return false;
    const QDir dir(directory);
    for (const QString& name : USED_INSIDE)
        if (!isUsersAlone(dir.filePath(name)))
            return false;
    return true;
}

} // namespace ProgramDirectory
