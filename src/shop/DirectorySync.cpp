#include "shop/DirectorySync.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace DirectorySync {

// A failure is not reported, as QSaveFile does not report a failed sync of the
// file: the file is already in place for this run, and a file system that
// cannot sync a directory (some network ones) would otherwise fail every write.
void syncParentOf(const QString& filePath)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(filePath).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace DirectorySync
