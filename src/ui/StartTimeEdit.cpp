#include "ui/StartTimeEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>

namespace {

constexpr int DIGITS = 14; // yyyyMMddHHmmss
const QString DIGIT_FORMAT = QStringLiteral("yyyyMMddHHmmss");

// Where each section's digits begin among the fourteen.
int firstDigitOf(QDateTimeEdit::Section section)
{
    switch (section) {
    case QDateTimeEdit::MonthSection:
        return 4;
    case QDateTimeEdit::DaySection:
        return 6;
    case QDateTimeEdit::HourSection:
        return 8;
    case QDateTimeEdit::MinuteSection:
        return 10;
    case QDateTimeEdit::SecondSection:
        return 12;
    default:
        return 0;
    }
}

// The place in "yyyy-MM-dd HH:mm:ss" of digit `index`: a separator follows
// the year, the month, the day, the hour and the minute.
int textPositionOf(int index)
{
    return index + (index >= 4) + (index >= 6) + (index >= 8) + (index >= 10) + (index >= 12);
}

// What may stand between the digits of a time, ASCII or full-width.
bool isSeparator(QChar c)
{
    return QStringLiteral(" -/:.\u3000：－／．").contains(c);
}

// An ASCII digit for an ASCII or full-width one; a null character for anything else.
QChar asciiDigit(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c;
    if (c.unicode() >= 0xFF10 && c.unicode() <= 0xFF19)
        return QLatin1Char(char('0' + (c.unicode() - 0xFF10)));
    return QChar();
}

QDateTime fromDigits(const QString& digits)
{
    QDateTime time = QDateTime::fromString(digits, DIGIT_FORMAT);
    return time.isValid() && time.toString(DIGIT_FORMAT) == digits ? time : QDateTime();
}

} // namespace

StartTimeEdit::StartTimeEdit(const QDateTime& dateTime, QWidget* parent) : QDateTimeEdit(dateTime, parent)
{
    // The text becomes buyTime, which the start-time wait reads: ASCII digits
    // whatever the user's locale, while the rest of the window follows it.
    setLocale(QLocale::c());
    setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    setCalendarPopup(true);
}

QDateTime StartTimeEdit::parse(const QString& text)
{
    QString digits;
    for (const QChar c : text) {
        if (const QChar digit = asciiDigit(c); !digit.isNull())
            digits += digit;
        else if (!c.isSpace() && !isSeparator(c))
            return {}; // letters and the like: no time
    }
    if (digits.size() == DIGITS - 2)
        digits += QStringLiteral("00");
    return digits.size() == DIGITS ? fromDigits(digits) : QDateTime();
}

void StartTimeEdit::beginTyping()
{
    original_ = dateTime().toString(DIGIT_FORMAT);
    typed_.clear();
    from_ = firstDigitOf(currentSection());
}

// The digits typed so far over those of the time as it stood. A section the
// user has only begun (a day's first digit) may not make a time with what
// stood there: its other digits are then taken as zeros, then as ones.
void StartTimeEdit::typeDigit(QChar digit)
{
    if (from_ < 0 || from_ + typed_.size() >= DIGITS)
        beginTyping();
    typed_ += digit;
    const int end = from_ + int(typed_.size());
    QString digits = original_;
    digits.replace(from_, typed_.size(), typed_);
    QDateTime time = fromDigits(digits);
    const int sectionEnd = end <= 4 ? 4 : end + (end % 2);
    for (const QChar filler : {QLatin1Char('0'), QLatin1Char('1')}) {
        if (time.isValid())
            break;
        QString filled = digits;
        for (int i = end; i < sectionEnd; ++i)
            filled[i] = filler;
        time = fromDigits(filled);
    }
    if (time.isValid())
        setDateTime(time);
    showTypedPlace();
    if (end >= DIGITS)
        from_ = -1;
}

void StartTimeEdit::eraseDigit()
{
    if (from_ < 0 || typed_.isEmpty()) {
        beginTyping();
        return;
    }
    typed_.chop(1);
    QString digits = original_;
    digits.replace(from_, typed_.size(), typed_);
    if (const QDateTime time = fromDigits(digits); time.isValid())
        setDateTime(time);
    showTypedPlace();
}

// The cursor after the last digit typed, so that the user sees where the next one goes.
void StartTimeEdit::showTypedPlace()
{
    const int next = std::min(from_ + int(typed_.size()), DIGITS - 1);
    lineEdit()->setCursorPosition(textPositionOf(next));
}

void StartTimeEdit::pasteTime()
{
    if (const QDateTime time = parse(QApplication::clipboard()->text()); time.isValid())
        setDateTime(time);
    from_ = -1;
}

void StartTimeEdit::keyPressEvent(QKeyEvent* event)
{
    // While a purchase runs on the time it was given, nothing is typed or pasted into it.
    if (isReadOnly()) {
        from_ = -1;
        QDateTimeEdit::keyPressEvent(event);
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        pasteTime();
        return;
    }
    const QString text = event->text();
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (plain && text.size() == 1) {
        if (const QChar digit = asciiDigit(text.front()); !digit.isNull()) {
            typeDigit(digit);
            return;
        }
        // Separators typed between the digits: the digits alone say where they go.
        if (isSeparator(text.front()))
            return;
    }
    if (plain && event->key() == Qt::Key_Backspace) {
        eraseDigit();
        return;
    }
    // Anything else (arrows, Tab, Enter, the arrows' steps) ends a typing.
    from_ = -1;
    QDateTimeEdit::keyPressEvent(event);
}

// Reached by its shortcut or with Tab, typing starts at the year, not in the
// section used last.
void StartTimeEdit::focusInEvent(QFocusEvent* event)
{
    QDateTimeEdit::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason) {
        setCurrentSection(QDateTimeEdit::YearSection);
        setSelectedSection(QDateTimeEdit::YearSection);
    }
    from_ = -1;
}

// A click puts the cursor in a section: typing starts there.
void StartTimeEdit::mousePressEvent(QMouseEvent* event)
{
    QDateTimeEdit::mousePressEvent(event);
    from_ = -1;
}
