#include "ui/RunRecord.h"

#include "shop/ProgramDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Under the first line's date and time, the lines after it of the same text.
const QString CONTINUATION = QStringLiteral("\n                     ");

// The purchase's polling text names the time of each pass ("10:00:04 不满足下单
// 条件，3s后进行下一次查询"): texts that differ only in such times are one of a kind.
QString foldKeyOf(const QString& text)
{
    static const QRegularExpression timeOfDay(QStringLiteral("\\b\\d{1,2}:\\d{2}:\\d{2}\\b"));
    QString key = text;
    key.replace(timeOfDay, QStringLiteral("hh:mm:ss"));
    return key;
}

// At most `characters`, the last one "…" when some were cut; never half of a
// character outside the basic plane.
QString cut(const QString& text, qsizetype characters)
{
    if (text.size() <= characters)
        return text;
    qsizetype keep = characters - 1;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

// One record line, one block of the view: its own lines break inside the block.
QString viewTextOf(QString line)
{
    line.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    return line;
}

} // namespace

RunRecord::RunRecord(QString file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

RunRecord::~RunRecord()
{
    writeFold();
}

QString RunRecord::defaultFile()
{
    return QDir(ProgramDirectory::userDataDirectory()).filePath(QStringLiteral("trovix.log"));
}

// A text of several lines (a notice under the status) keeps them together
// under one date and time.
QString RunRecord::lineOf(const QString& stamp, const QString& text, const QString& suffix)
{
    QString line = stamp + QStringLiteral("  ") + text;
    line.replace(QLatin1Char('\n'), CONTINUATION);
    return cut(line, MAX_LINE_CHARACTERS - suffix.size()) + suffix;
}

void RunRecord::add(const QString& stamp, const QString& text)
{
    // A text longer than any line can hold is cut before it is compared.
    const QString key = foldKeyOf(text.left(MAX_LINE_CHARACTERS));
    if (folded_ > 0 && key == foldKey_) {
        ++folded_;
        const QString line =
            lineOf(stamp, text, QStringLiteral("（重复 %1 次，自 %2 起）").arg(folded_).arg(foldStart_));
        lines_.last() = line;
        emit lastLineChanged(line);
        if (folded_ % FILE_FOLD_EVERY == 0) {
            writeLine(line);
            foldWritten_ = folded_;
        }
        return;
    }

    writeFold();
    foldKey_ = key;
    folded_ = 1;
    foldWritten_ = 1;
    foldStart_ = stamp;
    const QString line = lineOf(stamp, text);
    lines_ << line;
    if (lines_.size() > MAX_LINES)
        lines_.removeFirst();
    emit lineAdded(line);
    writeLine(line);
}

// The file keeps the fold's first text as it came and then the fold itself,
// with its count and its latest time, once it ends.
void RunRecord::writeFold()
{
    if (folded_ > foldWritten_ && !lines_.isEmpty()) {
        writeLine(lines_.last());
        foldWritten_ = folded_;
    }
}

void RunRecord::attachView(QPlainTextEdit* view)
{
    // Also turns the view's undo history off, which would keep every line.
    view->setMaximumBlockCount(MAX_LINES);
    QStringList shown;
    shown.reserve(lines_.size());
    for (const QString& line : std::as_const(lines_))
        shown << viewTextOf(line);
    view->setPlainText(shown.join(QLatin1Char('\n')));
    connect(this, &RunRecord::lineAdded, view,
            [view](const QString& line) { view->appendPlainText(viewTextOf(line)); });
    connect(this, &RunRecord::lastLineChanged, view, [view](const QString& line) {
        QTextCursor cursor(view->document()->lastBlock());
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(viewTextOf(line));
    });
}

void RunRecord::writeLine(const QString& line)
{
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
