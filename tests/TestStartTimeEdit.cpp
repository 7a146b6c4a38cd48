#include "ui/StartTimeEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QtTest>

namespace {

const QDateTime START(QDate(2026, 12, 16), QTime(10, 0, 0));

QDateTime at(const QString& text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

class TestStartTimeEdit : public QObject
{
    Q_OBJECT

private slots:
    void textsReadAsTimes_data();
    void textsReadAsTimes();
    void typingStartsInTheSectionClicked_data();
    void typingStartsInTheSectionClicked();
    void backspaceTakesBackADigit();
    void pastedTimeIsTaken_data();
    void pastedTimeIsTaken();
};

void TestStartTimeEdit::textsReadAsTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("time"); // invalid: no time
    QTest::newRow("as shown") << QStringLiteral("2027-03-15 20:00:00")
                              << at(QStringLiteral("2027-03-15 20:00:00"));
    QTest::newRow("without seconds") << QStringLiteral("2027-03-15 20:00")
                                     << at(QStringLiteral("2027-03-15 20:00:00"));
    QTest::newRow("digits only") << QStringLiteral("20270315200005")
                                 << at(QStringLiteral("2027-03-15 20:00:05"));
    QTest::newRow("full-width") << QStringLiteral("２０２７－０３－１５ ２０：００：００")
                                << at(QStringLiteral("2027-03-15 20:00:00"));
    QTest::newRow("blanks around") << QStringLiteral("  2027-03-15 20:00:00\n")
                                   << at(QStringLiteral("2027-03-15 20:00:00"));
    QTest::newRow("no such day") << QStringLiteral("2027-02-30 20:00:00") << QDateTime();
    QTest::newRow("no such hour") << QStringLiteral("2027-03-15 24:00:00") << QDateTime();
    QTest::newRow("too few digits") << QStringLiteral("2027-3-15 20:00") << QDateTime();
    QTest::newRow("words") << QStringLiteral("tomorrow 20:00") << QDateTime();
}

void TestStartTimeEdit::textsReadAsTimes()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, time);
    QCOMPARE(StartTimeEdit::parse(text), time);
}

void TestStartTimeEdit::typingStartsInTheSectionClicked_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the hour") << int(QDateTimeEdit::HourSection) << QStringLiteral("20:30")
                              << QStringLiteral("2026-12-16 20:30:00");
    QTest::newRow("the day, then on")
        << int(QDateTimeEdit::DaySection) << QStringLiteral("31 08") << QStringLiteral("2026-12-31 08:00:00");
    QTest::newRow("a month's first digit")
        << int(QDateTimeEdit::MonthSection) << QStringLiteral("0") << QStringLiteral("2026-02-16 10:00:00");
}

// A mouse user clicks a section, or picks a day from the calendar, then types
// from there.
void TestStartTimeEdit::typingStartsInTheSectionClicked()
{
    QFETCH(int, section);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    StartTimeEdit edit(START);
    edit.setCurrentSection(QDateTimeEdit::Section(section));
    QTest::keyClicks(&edit, typed);
    QCOMPARE(edit.text(), shown);
}

void TestStartTimeEdit::backspaceTakesBackADigit()
{
    StartTimeEdit edit(START);
    edit.setCurrentSection(QDateTimeEdit::YearSection);
    QTest::keyClicks(&edit, QStringLiteral("2027"));
    QTest::keyClick(&edit, Qt::Key_Backspace);
    QTest::keyClicks(&edit, QStringLiteral("8-01"));
    QCOMPARE(edit.text(), QStringLiteral("2028-01-16 10:00:00"));
}

void TestStartTimeEdit::pastedTimeIsTaken_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a whole time") << QStringLiteral("2027-03-15 20:00:00")
                                  << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("full-width, no seconds")
        << QStringLiteral("２０２７-０３-１５ ２０:００") << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("not a time: kept as it was")
        << QStringLiteral("明天晚上八点") << QStringLiteral("2026-12-16 10:00:00");
}

void TestStartTimeEdit::pastedTimeIsTaken()
{
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    StartTimeEdit edit(START);
    QApplication::clipboard()->setText(pasted);
    QTest::keySequence(&edit, QKeySequence::Paste);
    QCOMPARE(edit.text(), shown);
}

QTEST_MAIN(TestStartTimeEdit)
#include "TestStartTimeEdit.moc"
