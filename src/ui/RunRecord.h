#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QPlainTextEdit;

// The session's record: every status text with its date and time, kept for
// the window's record view and appended to a per-user log file. The file is
// owner-only and rotated by size. The window masks the session's secrets in
// every text before it comes here, so nothing secret reaches the file.
//
// A purchase polls for hours: the record keeps the latest MAX_LINES lines, as
// a terminal keeps its scrollback, and a text that comes again pass after pass
// (the same words, only the time of day in them changed) folds into the line
// before it with a count. No line is longer than MAX_LINE_CHARACTERS.
class RunRecord : public QObject
{
    Q_OBJECT

public:
    // `file`: where the lines go; empty: nowhere but this record.
    explicit RunRecord(QString file, QObject* parent = nullptr);
    // Writes a fold still growing to the file, with its count.
    ~RunRecord() override;

    // trovix.log in the per-user data folder (~/.local/share/Trovix).
    static QString defaultFile();

    // `stamp` is the date and time the text was shown.
    void add(const QString& stamp, const QString& text);
    QStringList lines() const { return lines_; }
    QString file() const { return file_; }

    // Shows the record in `view` from now on: the lines so far and each later
    // one, a fold as it grows, never more than MAX_LINES of them.
    void attachView(QPlainTextEdit* view);

    // A file that reaches this size is moved to "<file>.1", replacing the one before.
    static constexpr qint64 ROTATE_BYTES = 1024 * 1024;
    static constexpr int MAX_LINES = 5000;
    static constexpr int MAX_LINE_CHARACTERS = 1000;
    // A fold is written to the file when it ends, and every this many texts
    // while it grows, so that a log cut short by a crash still shows the polling.
    static constexpr int FILE_FOLD_EVERY = 1000;

signals:
    void lineAdded(const QString& line);
    // The last line, folded with one more of its kind.
    void lastLineChanged(const QString& line);

private:
    static QString lineOf(const QString& stamp, const QString& text, const QString& suffix = {});
    void writeLine(const QString& line);
    void writeFold();
    void write(const QByteArray& bytes);

    QString file_;
    QStringList lines_;
    // The fold at the end of the record: what its texts share, how many there
    // are, when the first came, and how many of them the file has counted.
    QString foldKey_;
    int folded_ = 0;
    QString foldStart_;
    int foldWritten_ = 0;
};
