#include "ui/StatusLine.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QtTest>

namespace {

const QString ELLIPSIS(QChar(0x2026));

} // namespace

class TestStatusLine : public QObject
{
    Q_OBJECT

private slots:
    void showsWhatFitsAndCutsTheRest_data();
    void showsWhatFitsAndCutsTheRest();
    void widerLabelShowsMore();
    void cutTextIsCopiedWhole_data();
    void cutTextIsCopiedWhole();
};

void TestStatusLine::showsWhatFitsAndCutsTheRest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wholeTextShown"); // every character on the label, lines wrapped
    const QString sentence = QStringLiteral("无法使用系统的密码存储，支付密码只保留到程序关闭，不会被记住");
    QTest::newRow("short") << QStringLiteral("10:00:06 不满足下单条件，4s后进行下一次查询") << true;
    QTest::newRow("two lines") << QStringLiteral("当前登录状态是: 未登录\n") + sentence << true;
    QTest::newRow("a sentence that wraps") << sentence + sentence << true;
    // The run of x has no blank to wrap at, so the line must be broken inside a word.
    QTest::newRow("a reply page on one line")
        << QStringLiteral("查询 1 库存信息发生异常, resp: ") + QString(200000, QLatin1Char('x')) << false;
    QString page;
    for (int line = 0; line < 500; ++line)
        page += QStringLiteral("<p>服务繁忙 %1</p>\n").arg(line);
    QTest::newRow("a reply page of many lines") << page << false;
    QTest::newRow("markup stays text")
        << QStringLiteral("<b>粗体</b> <img src=\"file:///etc/hostname\">") << true;
}

void TestStatusLine::showsWhatFitsAndCutsTheRest()
{
    QFETCH(QString, text);
    QFETCH(bool, wholeTextShown);
    QLabel label;
    StatusLine line(&label);
    label.resize(300, label.height());
    line.setText(text);

    QCOMPARE(line.text(), text);
    QCOMPARE(label.textFormat(), Qt::PlainText);
    QVERIFY(label.text().count(QLatin1Char('\n')) < StatusLine::MAX_LINES);
    const QFontMetrics metrics(label.font());
    for (const QString& shown : label.text().split(QLatin1Char('\n')))
        QVERIFY2(metrics.horizontalAdvance(shown) <= label.contentsRect().width(), qPrintable(shown));
    if (wholeTextShown) {
        QCOMPARE(label.text().remove(QLatin1Char('\n')), QString(text).remove(QLatin1Char('\n')));
        QCOMPARE(label.toolTip(), QString());
    } else {
        QVERIFY(label.text().endsWith(ELLIPSIS));
        QVERIFY(label.toolTip().contains(text.left(1000).toHtmlEscaped()));
    }
    // A screen reader gets the whole text as it is, never the tooltip's markup.
    const QString described = QAccessible::queryAccessibleInterface(&label)->text(QAccessible::Description);
    const qsizetype most = 64 * 1024;
    QCOMPARE(described, text.size() > most ? text.left(most) + ELLIPSIS : text);
    QVERIFY(label.focusPolicy() & Qt::TabFocus);
    QVERIFY(label.textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

void TestStatusLine::widerLabelShowsMore()
{
    QLabel label;
    StatusLine line(&label);
    label.resize(200, label.height());
    label.show(); // a hidden widget hears of its resizing only when shown
    const QString text = QStringLiteral("查询 1 库存信息发生异常, resp: ") + QString(500, QLatin1Char('x'));
    line.setText(text);
    const QString narrow = label.text();
    label.resize(600, label.height());
    // No second setText() happens, so the resize alone must lay the text out again.
    QVERIFY(label.text().size() > narrow.size());
    QVERIFY(label.text().endsWith(ELLIPSIS));
    QCOMPARE(line.text(), text);
}

void TestStatusLine::cutTextIsCopiedWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("selected"); // characters selected from the start; -1: all shown
    QTest::addColumn<bool>("whole");
    const QString failure = QStringLiteral("查询 1 库存信息发生异常, resp: ") +
                            QString(500, QLatin1Char('x')) + QStringLiteral(" 结尾");
    QTest::newRow("cut, nothing selected") << failure << 0 << true;
    QTest::newRow("cut, all shown selected") << failure << -1 << true;
    QTest::newRow("cut, a part selected") << failure << 4 << false;
    QTest::newRow("not cut, a part selected") << QStringLiteral("下单成功") << 2 << false;
}

void TestStatusLine::cutTextIsCopiedWhole()
{
    QFETCH(QString, text);
    QFETCH(int, selected);
    QFETCH(bool, whole);
    QLabel label;
    StatusLine line(&label);
    label.resize(300, label.height());
    label.show();
    line.setText(text);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    if (selected != 0)
        label.setSelection(0, selected < 0 ? int(label.text().size()) : selected);

    QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), whole ? text : label.text().left(selected));
}

QTEST_MAIN(TestStatusLine)
#include "TestStatusLine.moc"
