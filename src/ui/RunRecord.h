#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The session's record: every status text with its date and time, kept for
// the window's record view and appended to a per-user log file. The file is
// owner-only and rotated by size; nothing secret ever reaches a status text,
// so nothing secret reaches it.
class RunRecord : public QObject
{
    Q_OBJECT

public:
    // `file`: where the lines go; empty: nowhere but this record.
    explicit RunRecord(QString file, QObject* parent = nullptr);

    // trovix.log in the per-user data folder (~/.local/share/Trovix).
    static QString defaultFile();

    // `stamp` is the date and time the text was shown.
    void add(const QString& stamp, const QString& text);
    QStringList lines() const { return lines_; }
    QString file() const { return file_; }

    // A file that reaches this size is moved to "<file>.1", replacing the one before.
    static constexpr qint64 ROTATE_BYTES = 1024 * 1024;

signals:
    void lineAdded(const QString& line);

private:
    void write(const QByteArray& bytes);

    QString file_;
    QStringList lines_;
};
