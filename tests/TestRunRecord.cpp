#include "ui/RunRecord.h"

#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <memory>

namespace {

const QString STAMP = QStringLiteral("2026-12-16 10:00:00");

QString stampAt(int second)
{
    return QStringLiteral("2026-12-16 10:%1:%2")
        .arg(second / 60, 2, 10, QLatin1Char('0'))
        .arg(second % 60, 2, 10, QLatin1Char('0'));
}

// What BuyerThread says after each pass that finds the item out of stock.
QString pollingText(int second)
{
    return QStringLiteral("10:%1:%2 不满足下单条件，1s后进行下一次查询")
        .arg(second / 60, 2, 10, QLatin1Char('0'))
        .arg(second % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

class TestRunRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void keepsTheLatestLines();
    void foldsATextRepeatedPassAfterPass_data();
    void foldsATextRepeatedPassAfterPass();
    void longFoldReachesTheFileAsItGrows();
    void cutsALongLine_data();
    void cutsALongLine();
    void viewHoldsTheLatestLines();
    void viewShowsAFoldInPlace();

private:
    QString logFile() const { return dir_->filePath(QStringLiteral("trovix.log")); }
    QStringList fileLines() const;

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestRunRecord::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

QStringList TestRunRecord::fileLines() const
{
    QFile file(logFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void TestRunRecord::keepsTheLatestLines()
{
    RunRecord record(logFile());
    const int extra = 25;
    for (int i = 0; i < RunRecord::MAX_LINES + extra; ++i)
        record.add(STAMP, QStringLiteral("第 %1 条").arg(i));

    const QStringList lines = record.lines();
    QCOMPARE(lines.size(), RunRecord::MAX_LINES);
    QCOMPARE(lines.first(), STAMP + QStringLiteral("  第 %1 条").arg(extra));
    QCOMPARE(lines.last(), STAMP + QStringLiteral("  第 %1 条").arg(RunRecord::MAX_LINES + extra - 1));
    // The file keeps them all, bounded by its rotation alone.
    QCOMPARE(fileLines().size(), RunRecord::MAX_LINES + extra);
}

void TestRunRecord::foldsATextRepeatedPassAfterPass_data()
{
    QTest::addColumn<QStringList>("texts"); // the n-th comes at second n
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("file"); // once the record is gone

    QStringList polling;
    for (int second = 1; second <= 37; ++second)
        polling << pollingText(second);
    const QString folded = stampAt(37) + QStringLiteral("  ") + pollingText(37) +
                           QStringLiteral("（重复 37 次，自 %1 起）").arg(stampAt(1));
    QTest::newRow("polling, only the time changes")
        << polling << QStringList{folded}
        << QStringList{stampAt(1) + QStringLiteral("  ") + pollingText(1), folded};

    const QString busy =
        QStringLiteral("查询 1 库存信息发生异常：库存接口返回了网页（HTTP 200，约 200 KB），不是库存数据");
    QTest::newRow("the same failure")
        << QStringList{busy, busy, busy}
        << QStringList{stampAt(3) + QStringLiteral("  ") + busy +
                       QStringLiteral("（重复 3 次，自 %1 起）").arg(stampAt(1))}
        << QStringList{stampAt(1) + QStringLiteral("  ") + busy,
                       stampAt(3) + QStringLiteral("  ") + busy +
                           QStringLiteral("（重复 3 次，自 %1 起）").arg(stampAt(1))};

    const QString ready = QStringLiteral("当前登录状态是: 已登录");
    QTest::newRow("another text ends the fold")
        << QStringList{pollingText(1), pollingText(2), busy, pollingText(4)}
        << QStringList{stampAt(2) + QStringLiteral("  ") + pollingText(2) +
                           QStringLiteral("（重复 2 次，自 %1 起）").arg(stampAt(1)),
                       stampAt(3) + QStringLiteral("  ") + busy,
                       stampAt(4) + QStringLiteral("  ") + pollingText(4)}
        << QStringList{stampAt(1) + QStringLiteral("  ") + pollingText(1),
                       stampAt(2) + QStringLiteral("  ") + pollingText(2) +
                           QStringLiteral("（重复 2 次，自 %1 起）").arg(stampAt(1)),
                       stampAt(3) + QStringLiteral("  ") + busy,
                       stampAt(4) + QStringLiteral("  ") + pollingText(4)};

    const QStringList refusals = {QStringLiteral("第 1 次提交订单未成功：京东没有说明原因"),
                                  QStringLiteral("第 2 次提交订单未成功：京东没有说明原因")};
    QStringList apart;
    for (int i = 0; i < refusals.size(); ++i)
        apart << stampAt(i + 1) + QStringLiteral("  ") + refusals[i];
    QTest::newRow("numbers that are not a time keep lines apart") << refusals << apart << apart;

    const QString withNotice = pollingText(1) + QStringLiteral("\n系统的密码存储还没有回应");
    QTest::newRow("a text of two lines, once")
        << QStringList{withNotice}
        << QStringList{stampAt(1) + QStringLiteral("  ") + pollingText(1) +
                       QStringLiteral("\n                     系统的密码存储还没有回应")}
        << QStringList{stampAt(1) + QStringLiteral("  ") + pollingText(1),
                       QStringLiteral("                     系统的密码存储还没有回应")};
}

void TestRunRecord::foldsATextRepeatedPassAfterPass()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, file);
    {
        RunRecord record(logFile());
        QSignalSpy added(&record, &RunRecord::lineAdded);
        QSignalSpy changed(&record, &RunRecord::lastLineChanged);
        for (int i = 0; i < texts.size(); ++i)
            record.add(stampAt(i + 1), texts[i]);
        QCOMPARE(record.lines(), lines);
        QCOMPARE(added.size() + changed.size(), texts.size());
        QCOMPARE(added.size(), lines.size());
    }
    QCOMPARE(fileLines(), file);
}

// A log cut short (the program killed hours into its polling) still shows it polled.
void TestRunRecord::longFoldReachesTheFileAsItGrows()
{
    const int passes = 2 * RunRecord::FILE_FOLD_EVERY + 500;
    auto record = std::make_unique<RunRecord>(logFile());
    for (int second = 1; second <= passes; ++second)
        record->add(STAMP, pollingText(second % 3600));
    QCOMPARE(record->lines().size(), 1);

    QStringList lines = fileLines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[1].endsWith(
                 QStringLiteral("（重复 %1 次，自 %2 起）").arg(RunRecord::FILE_FOLD_EVERY).arg(STAMP)),
             qPrintable(lines[1]));
    QVERIFY2(lines[2].endsWith(
                 QStringLiteral("（重复 %1 次，自 %2 起）").arg(2 * RunRecord::FILE_FOLD_EVERY).arg(STAMP)),
             qPrintable(lines[2]));
    record.reset();
    lines = fileLines();
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[3].endsWith(QStringLiteral("（重复 %1 次，自 %2 起）").arg(passes).arg(STAMP)),
             qPrintable(lines[3]));
}

void TestRunRecord::cutsALongLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("fileLines");
    QTest::newRow("200,000 characters") << QString(200000, QLatin1Char('x')) << 1;
    QTest::newRow("Chinese, 5,000 characters") << QString(5000, QChar(0x5FD9)) << 1;
    QString astral;
    while (astral.size() < 2 * RunRecord::MAX_LINE_CHARACTERS)
        astral += QStringLiteral("\U0001F600");
    QTest::newRow("characters outside the basic plane") << astral << 1;
    QTest::newRow("1,000 short lines")
        << QStringList(1000, QStringLiteral("行")).join(QLatin1Char('\n')) << -1;
}

void TestRunRecord::cutsALongLine()
{
    QFETCH(QString, text);
    QFETCH(int, fileLines);
    RunRecord record(logFile());
    record.add(STAMP, text);

    const QString line = record.lines().value(0);
    QVERIFY2(line.size() <= RunRecord::MAX_LINE_CHARACTERS, qPrintable(QString::number(line.size())));
    QVERIFY(line.startsWith(STAMP + QStringLiteral("  ") + text.left(1)));
    QVERIFY(line.endsWith(QChar(0x2026)));
    QVERIFY(!line.at(line.size() - 2).isHighSurrogate());

    QFile file(logFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    QCOMPARE(written, line + QLatin1Char('\n'));
    if (fileLines > 0)
        QCOMPARE(written.count(QLatin1Char('\n')), fileLines);
}

void TestRunRecord::viewHoldsTheLatestLines()
{
    RunRecord record(QString{});
    record.add(STAMP, QStringLiteral("当前登录状态是: 已登录"));
    QPlainTextEdit view;
    record.attachView(&view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.blockCount(), 1);

    for (int i = 0; i < RunRecord::MAX_LINES + 40; ++i)
        record.add(STAMP, QStringLiteral("第 %1 条\n其下的通知").arg(i));

    QCOMPARE(view.blockCount(), RunRecord::MAX_LINES);
    const QStringList lines = record.lines();
    QCOMPARE(view.document()->firstBlock().text().replace(QChar(QChar::LineSeparator), QLatin1Char('\n')),
             lines.first());
    QCOMPARE(view.document()->lastBlock().text().replace(QChar(QChar::LineSeparator), QLatin1Char('\n')),
             lines.last());
    // Copied out, the view's text reads as the record's lines.
    QCOMPARE(view.toPlainText(), lines.join(QLatin1Char('\n')));
    QVERIFY(!view.document()->isUndoAvailable());
}

void TestRunRecord::viewShowsAFoldInPlace()
{
    RunRecord record(QString{});
    QPlainTextEdit view;
    record.attachView(&view);
    record.add(stampAt(0), QStringLiteral("定时中，将于 2026-12-16 10:00:00 开始执行"));
    for (int second = 1; second <= 100; ++second)
        record.add(stampAt(second), pollingText(second));

    QCOMPARE(view.blockCount(), 2);
    QCOMPARE(view.toPlainText(), record.lines().join(QLatin1Char('\n')));
    QVERIFY(view.toPlainText().endsWith(QStringLiteral("（重复 100 次，自 %1 起）").arg(stampAt(1))));

    record.add(stampAt(101), QStringLiteral("100012043978 满足下单条件，开始执行"));
    QCOMPARE(view.blockCount(), 3);
    QCOMPARE(view.toPlainText(), record.lines().join(QLatin1Char('\n')));
}

QTEST_MAIN(TestRunRecord)
#include "TestRunRecord.moc"
