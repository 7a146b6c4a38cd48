#include "RunRecord.h"

#include "ProgramDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RunRecord::RunRecord(QString file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

QString RunRecord::defaultFile()
{
    return QDir(ProgramDirectory::userDataDirectory()).filePath(QStringLiteral("trovix.log"));
}

// A text of several lines (a notice under the status) keeps them together
// under one date and time.
void RunRecord::add(const QString& stamp, const QString& text)
{
    QString line = stamp + QStringLiteral("  ") + text;
    line.replace(QLatin1Char('\n'), QStringLiteral("\n                     "));
    lines_ << line;
    emit lineAdded(line);
    if (!file_.isEmpty())
        write((line + QLatin1Char('\n')).toUtf8());
}

// The record must never stop the window: a file that cannot be written is
// left alone, the lines stay in the view.
void RunRecord::write(const QByteArray& bytes)
{
    ProgramDirectory::makeOwnerOnly(QFileInfo(file_).absolutePath());
    const QByteArray path = QFile::encodeName(file_);
    if (QFileInfo(file_).size() + bytes.size() > ROTATE_BYTES && QFileInfo::exists(file_))
        ::rename(path.constData(), QFile::encodeName(file_ + QStringLiteral(".1")).constData());
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // A file made by an earlier copy with a looser mode is made private too.
    ::fchmod(fd, 0600);
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
}
