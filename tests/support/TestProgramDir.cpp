#include "support/TestProgramDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void TestProgramDir::write(const QString& name, const QByteArray& bytes) const
{
    const QString path = filePath(name);
    // Creates missing parent directories, so a name such as "a/b.txt" works; open() would not
    // create them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray TestProgramDir::read(const QString& name) const
{
    QFile file(filePath(name));
    // A missing file reads as empty; exists() tells the two apart.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool TestProgramDir::exists(const QString& name) const
{
    return QFileInfo::exists(filePath(name));
}
