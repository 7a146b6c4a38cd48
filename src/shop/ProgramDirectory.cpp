#include "ProgramDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace ProgramDirectory {

namespace {

const QString DESKTOP_ENTRY = QStringLiteral("org.trovix.Trovix.desktop");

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
    if (!installedUnderPrefix(executableDirectory) && userCanWrite(executableDirectory))
        return executableDirectory;
    return userDataDirectory();
}

QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString userDataDirectory()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A directory that cannot be made shows up later, when a file in it
    // cannot be written, with that file's own message.
    makeOwnerOnly(path);
    return path;
}

bool makeOwnerOnly(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    // The parents are the user's own folders (~/.local/share); only the
    // directory that holds the login and the settings is made private.
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    return QDir().mkdir(info.absoluteFilePath(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool userCanWrite(const QString& directory)
{
    return ::access(QFile::encodeName(directory).constData(), W_OK | X_OK) == 0;
}

} // namespace ProgramDirectory
