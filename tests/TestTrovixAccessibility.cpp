#include "support/WindowRoad.h"
#include "ui/TrovixUI.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

#include <memory>

namespace {

constexpr int WAIT_MS = 10000;

// Every accessible object below `root`, depth first.
QList<QAccessibleInterface*> tree(QAccessibleInterface* root)
{
    QList<QAccessibleInterface*> all{root};
    for (int i = 0; i < root->childCount(); ++i)
        if (QAccessibleInterface* child = root->child(i))
            all += tree(child);
    return all;
}

QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* found = QAccessible::queryAccessibleInterface(widget);
    return found ? found->text(QAccessible::Name) : QString();
}

// The window as a screen reader meets it: on the fake shop, nothing to log in to.
struct Window : WindowRoad
{
    Window() : WindowRoad({.parts = ShopRoad::NoPart, .session = false}, std::chrono::milliseconds(WAIT_MS))
    {
        dir.write(QStringLiteral("config.json"),
                  R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 2, "stockInterval": 4})");
        openWindow({.credentials = &memoryStore});
    }
};

} // namespace

class TestTrovixAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void fieldsAreNamedDescribedAndCaptioned_data();
    void fieldsAreNamedDescribedAndCaptioned();
    void typedPasswordNeverReachesTheTree();
    void tabFollowsTheRows();
    void accessKeysReachTheirFields_data();
    void accessKeysReachTheirFields();
    void enterPressesStart_data();
    void enterPressesStart();
    void startTimeIsTypedAsMeant_data();
    void startTimeIsTypedAsMeant();
    void statusLineCanBeReachedAndRead();
};

void TestTrovixAccessibility::fieldsAreNamedDescribedAndCaptioned_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("caption"); // as a screen reader reads the label it names
    QTest::newRow("SKU") << QStringLiteral("商品SKU") << int(QAccessible::EditableText)
                         << QStringLiteral("商品SKU");
    QTest::newRow("area") << QStringLiteral("地区ID") << int(QAccessible::EditableText)
                          << QStringLiteral("地区ID");
    QTest::newRow("quantity") << QStringLiteral("商品购买数量") << int(QAccessible::Slider)
                              << QStringLiteral("商品购买数量[2]个");
    QTest::newRow("interval") << QStringLiteral("库存查询间隔") << int(QAccessible::Slider)
                              << QStringLiteral("库存查询间隔[4]秒");
    QTest::newRow("password") << QStringLiteral("支付密码") << int(QAccessible::EditableText)
                              << QStringLiteral("支付密码");
    QTest::newRow("start time") << QStringLiteral("定时开始执行时间") << int(QAccessible::SpinBox)
                                << QStringLiteral("定时开始执行时间");
}

// Each field found in the accessible tree by its name, with a plain-text
// description and the caption that labels it.
void TestTrovixAccessibility::fieldsAreNamedDescribedAndCaptioned()
{
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, caption);
    Window window;
    const QList<QAccessibleInterface*> all = tree(QAccessible::queryAccessibleInterface(&window.ui()));
    QList<QAccessibleInterface*> named;
    for (QAccessibleInterface* node : all)
        if (node->text(QAccessible::Name) == name && node->role() != QAccessible::StaticText)
            named << node;
    QCOMPARE(named.size(), 1);
    QAccessibleInterface* field = named.front();
    QCOMPARE(int(field->role()), role);
    QVERIFY(field->state().focusable);
    const QString description = field->text(QAccessible::Description);
    QVERIFY2(description.size() > 5 && !description.contains(QLatin1Char('<')), qPrintable(description));

    const auto labels = field->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.front().first->text(QAccessible::Name), caption);
}

void TestTrovixAccessibility::typedPasswordNeverReachesTheTree()
{
    Window window;
    QTest::keyClicks(window.ui().passwordEdit, QStringLiteral("pay-1234"));
    for (QAccessibleInterface* node : tree(QAccessible::queryAccessibleInterface(&window.ui())))
        for (const auto text : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
            QVERIFY2(!node->text(text).contains(QStringLiteral("1234")), qPrintable(node->text(text)));
}

// Tab walks the form row by row, then the buttons, the status line, the run
// record's switch and the phone push's button beside it, and comes round
// again. End is skipped while it is disabled.
void TestTrovixAccessibility::tabFollowsTheRows()
{
    Window window;
    QVERIFY(window.activate());
    window.ui().skuEdit->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), window.ui().skuEdit, WAIT_MS);

    QStringList walked{accessibleName(QApplication::focusWidget())};
    for (int press = 0; press < 40 && walked.size() < 11; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The start time's field takes Tab for its sections before it passes it on.
        const QString name = accessibleName(QApplication::focusWidget());
        if (name != walked.last())
            walked << name;
    }
    QCOMPARE(walked, QStringList({QStringLiteral("商品SKU"), QStringLiteral("商品购买数量"),
                                  QStringLiteral("地区ID"), QStringLiteral("库存查询间隔"),
                                  QStringLiteral("支付密码"), QStringLiteral("定时开始执行时间"),
                                  QStringLiteral("开始"), QStringLiteral("状态"), QStringLiteral("运行记录"),
                                  QStringLiteral("手机推送"), QStringLiteral("商品SKU")}));
    // The accessible tree tells the same focus.
    QAccessibleInterface* focused = QAccessible::queryAccessibleInterface(&window.ui())->focusChild();
    QVERIFY(focused);
    QCOMPARE(focused->text(QAccessible::Name), QStringLiteral("商品SKU"));
}

void TestTrovixAccessibility::accessKeysReachTheirFields_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("field");
    QTest::newRow("Alt+S") << int(Qt::Key_S) << QStringLiteral("skuEdit");
    QTest::newRow("Alt+I") << int(Qt::Key_I) << QStringLiteral("areaEdit");
    QTest::newRow("Alt+N") << int(Qt::Key_N) << QStringLiteral("numSlider");
    QTest::newRow("Alt+V") << int(Qt::Key_V) << QStringLiteral("stockSlider");
    QTest::newRow("Alt+P") << int(Qt::Key_P) << QStringLiteral("passwordEdit");
    QTest::newRow("Alt+T") << int(Qt::Key_T) << QStringLiteral("buyTimeEdit");
}

void TestTrovixAccessibility::accessKeysReachTheirFields()
{
    QFETCH(int, key);
    QFETCH(QString, field);
    Window window;
    QVERIFY(window.activate());
    window.ui().startButton->setFocus();
    QTest::keyClick(&window.ui(), Qt::Key(key), Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), window.widget(field), WAIT_MS);
}

void TestTrovixAccessibility::startTimeIsTypedAsMeant_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("with its separators")
        << QStringLiteral("2027-03-15 20:00:00") << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("a time early in the day")
        << QStringLiteral("2027-01-02 02:06:39") << QStringLiteral("2027-01-02 02:06:39");
    QTest::newRow("digits only") << QStringLiteral("20270315200000") << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("slashes") << QStringLiteral("2027/03/15 20:00:00")
                             << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("full-width digits")
        << QStringLiteral("２０２７－０３－１５　２０：００：００") << QStringLiteral("2027-03-15 20:00:00");
    QTest::newRow("the last day of a month after one that has fewer")
        << QStringLiteral("2027-02-28 23:59:59") << QStringLiteral("2027-02-28 23:59:59");
}

// Alt+T, then the time typed key by key: each digit goes where it belongs,
// whichever section was used last and whatever separators come between.
void TestTrovixAccessibility::startTimeIsTypedAsMeant()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    Window window;
    QVERIFY(window.activate());
    window.ui().buyTimeEdit->setCurrentSection(QDateTimeEdit::SecondSection); // the section used last
    window.ui().startButton->setFocus();
    QTest::keyClick(&window.ui(), Qt::Key_T, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), window.ui().buyTimeEdit, WAIT_MS);
    // Key by key as an input method hands them over: full-width characters have no key of their own.
    for (const QChar c : typed) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(window.ui().buyTimeEdit, &press);
    }
    QCOMPARE(window.ui().buyTimeEdit->text(), shown);
}

void TestTrovixAccessibility::enterPressesStart_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("startEnabled");
    QTest::addColumn<int>("clicks");
    for (const char* field :
         {"skuEdit", "areaEdit", "numSlider", "stockSlider", "passwordEdit", "buyTimeEdit"}) {
        QTest::addRow("Return in %s", field)
            << QString::fromLatin1(field) << int(Qt::Key_Return) << true << 1;
        QTest::addRow("keypad Enter in %s", field)
            << QString::fromLatin1(field) << int(Qt::Key_Enter) << true << 1;
        QTest::addRow("Return in %s, Start disabled", field)
            << QString::fromLatin1(field) << int(Qt::Key_Return) << false << 0;
    }
    QTest::newRow("Return on the status line")
        << QStringLiteral("infoLabel") << int(Qt::Key_Return) << true << 0;
}

void TestTrovixAccessibility::enterPressesStart()
{
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(bool, startEnabled);
    QFETCH(int, clicks);
    Window window;
    QVERIFY(window.activate());
    // The click itself is what is tested here, not the login it would start.
    QObject::disconnect(window.ui().startButton, nullptr, &window.ui(), nullptr);
    window.ui().startButton->setEnabled(startEnabled);
    QSignalSpy pressed(window.ui().startButton, &QPushButton::clicked);
    QWidget* focused = window.widget(field);
    focused->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), focused, WAIT_MS);
    const QString sku = window.ui().skuEdit->text();

    QTest::keyClick(focused, Qt::Key(key));
    QCOMPARE(pressed.size(), clicks);
    QCOMPARE(window.ui().skuEdit->text(), sku);
}

// The status line takes the focus and reads as plain text, the whole of it.
void TestTrovixAccessibility::statusLineCanBeReachedAndRead()
{
    Window window;
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(window.ui().infoLabel);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("状态"));
    QVERIFY(status->state().focusable);
    QCOMPARE(status->text(QAccessible::Description), window.ui().statusText());
    QVERIFY(window.ui().infoLabel->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

QTEST_MAIN(TestTrovixAccessibility)
#include "TestTrovixAccessibility.moc"
