/*
 * Gives a test its own directory, with file names resolved against it.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A temporary program directory, removed when the test ends.
class TestProgramDir
{
public:
    TestProgramDir() = default;

    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

    void write(const QString& name, const QByteArray& bytes) const;
    QByteArray read(const QString& name) const;
    bool exists(const QString& name) const;

private:
    // Owns the directory and deletes it on destruction, so paths handed out must not outlive this
    // object.
    QTemporaryDir dir_;
};
