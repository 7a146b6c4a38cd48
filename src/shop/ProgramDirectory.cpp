#include "ProgramDirectory.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ProgramDirectory {

QString path()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

} // namespace ProgramDirectory
