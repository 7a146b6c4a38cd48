#include "shop/ShopHosts.h"
#include "support/WindowRoad.h"
#include "ui/FieldCheck.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/MemoryCredentialStore.h"
#include "ui/QtChinese.h"
#include "ui/TrovixApp.h"
#include "ui/TrovixUI.h"

#include <QAction>
#include <QApplication>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTranslator>
#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {

const QString LOGGED_OUT = QStringLiteral("当前登录状态是: 未登录");
const QString LOGGED_IN = QStringLiteral("当前登录状态是: 已登录");
// A shop that serves nothing: the window asks it nothing unless a test says so.
const ShopRoad::Options NOTHING_SERVED{.parts = ShopRoad::NoPart, .session = false};

// A caption as it shows: without the "&" of its access key, or the "(&K)" it is given
// when it holds no Latin letter.
QString shown(const QLabel* label)
{
    static const QRegularExpression accessKey(QStringLiteral("\\(&[A-Z]\\)$"));
    return label->text().remove(accessKey).remove(QLatin1Char('&'));
}

} // namespace

class TestTrovixUI : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void layout_data();
    void layout();
    void initialState();
    void formatsFillTheirPlace();
    void loggedOutWithoutCookieFile();
    void loggedInWithValidCookies();
    void loadFillsForm_data();
    void loadFillsForm();
    void slidersUpdateLabelAndRecord_data();
    void slidersUpdateLabelAndRecord();
    void typedPasswordReachesSession();
    void storeThatCannotRememberIsReportedOnce();
    void qtsOwnTextsAreChinese();

    void fieldsShowWhatGoesInThem_data();
    void fieldsShowWhatGoesInThem();
    void fieldThatCannotBeRightIsMarkedAsTyped_data();
    void fieldThatCannotBeRightIsMarkedAsTyped();
    void largerWindowKeepsTheFormAtTheTop_data();
    void largerWindowKeepsTheFormAtTheTop();

private:
    TrovixUI* window(WindowRoad& road, CredentialStore* credentials = nullptr);
    QWidget* widgetNamed(WindowRoad& road, const QString& name);
};

void TestTrovixUI::initTestCase()
{
    KeychainCredentialStore store;
    // The store is read once before remembers() is asked. If this fails, QtTest runs none of the
    // tests.
    store.read();
    QVERIFY2(store.remembers(),
             "no credential store: run the test inside dbus-run-session with gnome-keyring unlocked");
}

void TestTrovixUI::init()
{
    // Done before the test and not after it, so that a password left by an earlier run that was
    // broken off is removed too.
    KeychainCredentialStore().remove();
}

void TestTrovixUI::cleanupTestCase()
{
    // Removes what the last test saved, as no init() follows it.
    KeychainCredentialStore().remove();
}

// The window, as it opens: a test that waits for the credential store's answer says so.
TrovixUI* TestTrovixUI::window(WindowRoad& road, CredentialStore* credentials)
{
    return &road.openWindow({.credentials = credentials, .awaitCredentials = false});
}

// A field by its name, or a plain label by its caption.
QWidget* TestTrovixUI::widgetNamed(WindowRoad& road, const QString& name)
{
    for (QLabel* label : road.ui().findChildren<QLabel*>())
        if (shown(label) == name)
            return label;
    return road.widget(name);
}

void TestTrovixUI::layout_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("rowSpan");
    QTest::addColumn<int>("columnSpan");
    QTest::newRow("SKU caption") << QStringLiteral("商品SKU") << 1 << 0 << 1 << 1;
    QTest::newRow("skuEdit") << QStringLiteral("skuEdit") << 1 << 1 << 1 << 1;
    QTest::newRow("numLabel") << QStringLiteral("numLabel") << 1 << 3 << 1 << 1;
    QTest::newRow("numSlider") << QStringLiteral("numSlider") << 1 << 4 << 1 << 1;
    QTest::newRow("area caption") << QStringLiteral("地区ID") << 2 << 0 << 1 << 1;
    QTest::newRow("areaEdit") << QStringLiteral("areaEdit") << 2 << 1 << 1 << 1;
    QTest::newRow("stockLabel") << QStringLiteral("stockLabel") << 2 << 3 << 1 << 1;
    QTest::newRow("stockSlider") << QStringLiteral("stockSlider") << 2 << 4 << 1 << 1;
    QTest::newRow("password caption") << QStringLiteral("支付密码") << 3 << 0 << 1 << 1;
    QTest::newRow("passwordEdit") << QStringLiteral("passwordEdit") << 3 << 1 << 1 << 1;
    QTest::newRow("start time caption") << QStringLiteral("定时开始执行时间") << 3 << 3 << 1 << 1;
    QTest::newRow("buyTimeEdit") << QStringLiteral("buyTimeEdit") << 3 << 4 << 1 << 1;
    QTest::newRow("qrLabel") << QStringLiteral("qrLabel") << 4 << 0 << 1 << 2;
    QTest::newRow("endButton") << QStringLiteral("endButton") << 5 << 0 << 1 << 2;
    QTest::newRow("startButton") << QStringLiteral("startButton") << 5 << 3 << 1 << 2;
    QTest::newRow("QR place hint") << QStringLiteral("qrPlaceHint") << 4 << 0 << 1 << 2;
    QTest::newRow("infoLabel") << QStringLiteral("infoLabel") << 6 << 0 << 2 << 5;
    // The run record goes below the status line, leaving the rows above as they are.
    QTest::newRow("record toggle") << QStringLiteral("runRecordToggle") << 8 << 0 << 1 << 2;
    QTest::newRow("record view") << QStringLiteral("runRecord") << 9 << 0 << 1 << 5;
    QTest::newRow("push button") << QStringLiteral("pushButton") << 8 << 3 << 1 << 2;
}

void TestTrovixUI::layout()
{
    QFETCH(QString, widget);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, rowSpan);
    QFETCH(int, columnSpan);
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    auto* grid = qobject_cast<QGridLayout*>(ui->layout());
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 10);
    QWidget* placed = widgetNamed(road, widget);
    QVERIFY2(placed, qPrintable(widget));
    const int index = grid->indexOf(placed);
    QVERIFY(index >= 0);
    int r = -1, c = -1, rs = -1, cs = -1;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE((QList<int>{r, c, rs, cs}), (QList<int>{row, column, rowSpan, columnSpan}));
    QCOMPARE(grid->count(), 21); // and the room below the form
}

void TestTrovixUI::initialState()
{
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    QVERIFY(QTest::qWaitForWindowExposed(ui));
    QCOMPARE(ui->windowTitle(), QStringLiteral("Trovix"));
    QVERIFY(ui->isWindow());

    QCOMPARE(ui->skuEdit->text(), QString());
    QCOMPARE(ui->areaEdit->text(), QString());
    QCOMPARE(ui->passwordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(ui->passwordEdit->placeholderText(), QStringLiteral("使用虚拟资产时填写"));
    for (QSlider* slider : {ui->numSlider, ui->stockSlider}) {
        QCOMPARE(slider->orientation(), Qt::Horizontal);
        QCOMPARE(slider->tickPosition(), QSlider::TicksBelow);
        QCOMPARE(slider->tickInterval(), 1); // a tick for each value
        QCOMPARE(slider->minimum(), 1);
        QCOMPARE(slider->maximum(), 9);
    }
    QCOMPARE(ui->buyTimeEdit->displayFormat(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QCOMPARE(ui->buyTimeEdit->text(), QStringLiteral("2026-12-16 10:00:00"));

    QVERIFY(ui->qrLabel->isHidden());
    QCOMPARE(ui->endButton->text(), QStringLiteral("结束"));
    QVERIFY(!ui->endButton->isEnabled());
    QCOMPARE(ui->startButton->text(), QStringLiteral("开始"));
    QVERIFY(ui->startButton->isEnabled());
    QVERIFY(!road.dir.exists(QStringLiteral("config.json"))); // only saveData writes it
}

void TestTrovixUI::formatsFillTheirPlace()
{
    QCOMPARE(fillFormat(NUM_LABEL_FORMAT, 7), QStringLiteral("商品购买数量[7]个"));
    QCOMPARE(fillFormat(STOCK_LABEL_FORMAT, 2), QStringLiteral("库存查询间隔[2]秒"));
    QCOMPARE(QString::fromUtf8(DATA_FORMAT), QStringLiteral("%H:%M:%S"));
    // Single digits are filled up with a zero: 7:05:09 becomes 07:05:09.
    QCOMPARE(TimeFormat::format(QDateTime(QDate(2026, 1, 2), QTime(7, 5, 9)), DATA_FORMAT),
             QStringLiteral("07:05:09"));
    // Covers what is not a plain field: "%%" becomes one percent sign, so the "hms" after it stays
    // text, the unknown "%q" is kept as it stands, and a character outside ASCII passes through.
    // "%H%%hms" with hour 23 thus gives "23%hms".
    QCOMPARE(TimeFormat::format(QDateTime(QDate(2026, 1, 2), QTime(23, 59, 0)), "%Y-%m-%d %H%%hms 时%q"),
             QStringLiteral("2026-01-02 23%hms 时%q"));
}

void TestTrovixUI::loggedOutWithoutCookieFile()
{
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    QCOMPARE(ui->infoLabel->text(), LOGGED_OUT);
    QVERIFY(road.shop.requests().empty());
}

void TestTrovixUI::loggedInWithValidCookies()
{
    WindowRoad road(NOTHING_SERVED);
    road.shop.route("GET", ShopHosts::passport, "/login", [](const ShopRequest&) {
        return ShopResponse::text("ok").setCookie("thor=T0KEN; Domain=.jd.com; Path=/; Secure; HttpOnly");
    });
    road.shop.route("GET", ShopHosts::order, "/center/list.action",
                    [](const ShopRequest&) { return ShopResponse::html("<html>orders</html>"); });
    {
        SessionEnvironment environment;
        environment.programDir = road.dir.path();
        environment.network = road.shop.network();
        Session earlier(environment);
        HttpRequest request;
        request.host = ShopHosts::passport;
        request.path = "/login";
        earlier.sess->perform(request);
        earlier.saveCookies();
    }

    auto* ui = window(road);
    QCOMPARE(ui->infoLabel->text(), LOGGED_IN);
    const auto tests = road.shop.requestsTo(ShopHosts::order, "/center/list.action");
    QCOMPARE(tests.size(), std::size_t(1));
    QCOMPARE(tests[0].header("Cookie"), std::optional<std::string>("thor=T0KEN"));
}

void TestTrovixUI::loadFillsForm_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("stockInterval");
    QTest::newRow("5 and 3")
        << QByteArray(R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 5, "stockInterval": 3})")
        << 5 << 3;
    // Sliders already at 1: no handler runs, the labels are set all the same.
    QTest::newRow("stored 1s")
        << QByteArray(R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 1})")
        << 1 << 1;
    QTest::newRow("9 and 9")
        << QByteArray(R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 9, "stockInterval": 9})")
        << 9 << 9;
    // An empty array stands for no file at all: the test then writes nothing, and the window has
    // to show the defaults 1 and 3.
    QTest::newRow("missing file") << QByteArray() << 1 << 3;
}

void TestTrovixUI::loadFillsForm()
{
    QFETCH(QByteArray, file);
    QFETCH(int, count);
    QFETCH(int, stockInterval);
    WindowRoad road(NOTHING_SERVED);
    if (!file.isEmpty())
        road.dir.write(QStringLiteral("config.json"), file);
    auto* ui = window(road);
    QCOMPARE(ui->numSlider->value(), count);
    QCOMPARE(ui->stockSlider->value(), stockInterval);
    QCOMPARE(shown(ui->numLabel), fillFormat(NUM_LABEL_FORMAT, count));
    QCOMPARE(shown(ui->stockLabel), fillFormat(STOCK_LABEL_FORMAT, stockInterval));
    QCOMPARE(ui->skuEdit->text(), file.isEmpty() ? QString() : QStringLiteral("100012043978"));
    QCOMPARE(ui->areaEdit->text(), file.isEmpty() ? QString() : QStringLiteral("1_72_2799_0"));
    QCOMPARE(ui->infoLabel->text(), LOGGED_OUT);
    QVERIFY(!ui->config.contains("password"));
    QVERIFY(!ui->session.passwordCopy());
}

// The sign of steps gives the direction. The sliders start from the file's count 2 and interval 4,
// so 2 + 3 gives 5 and 4 - 1 gives 3, while 4 + 20 stops at the maximum 9.
void TestTrovixUI::slidersUpdateLabelAndRecord_data()
{
    QTest::addColumn<bool>("quantity");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("label");
    QTest::newRow("quantity up 3") << true << 3 << QStringLiteral("商品购买数量[5]个");
    QTest::newRow("interval down 1") << false << -1 << QStringLiteral("库存查询间隔[3]秒");
    QTest::newRow("interval to the top") << false << 20 << QStringLiteral("库存查询间隔[9]秒");
}

void TestTrovixUI::slidersUpdateLabelAndRecord()
{
    QFETCH(bool, quantity);
    QFETCH(int, steps);
    QFETCH(QString, label);
    WindowRoad road(NOTHING_SERVED);
    road.dir.write(QStringLiteral("config.json"),
                   R"({"count": 2, "stockInterval": 4, "skuId": "1", "areaId": "2"})");
    auto* ui = window(road);
    QSlider* slider = quantity ? ui->numSlider : ui->stockSlider;
    for (int i = 0; i < std::abs(steps); ++i)
        QTest::keyClick(slider, steps > 0 ? Qt::Key_Right : Qt::Key_Left);

    QCOMPARE(shown(quantity ? ui->numLabel : ui->stockLabel), label);
    QCOMPARE(ui->config[quantity ? "count" : "stockInterval"].get<int>(), slider->value());
    QCOMPARE(ui->config[quantity ? "stockInterval" : "count"].get<int>(), quantity ? 4 : 2);
    QCOMPARE(ui->config.begin().key(), std::string("count")); // changed in place, not appended
}

void TestTrovixUI::typedPasswordReachesSession()
{
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    QTest::keyClicks(ui->passwordEdit, QStringLiteral("12ab"));
    QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>("12ab"));
    QCOMPARE(ui->config["password"].get<std::string>(), std::string("12ab"));
    QTest::keyClick(ui->passwordEdit, Qt::Key_Backspace);
    QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>("12a"));
    ui->passwordEdit->selectAll();
    QTest::keyClick(ui->passwordEdit, Qt::Key_Delete);
    QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>(""));
    QCOMPARE(ui->config["password"].get<std::string>(), std::string());
}

void TestTrovixUI::storeThatCannotRememberIsReportedOnce()
{
    MemoryCredentialStore store;
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road, &store);
    const QString notice = QStringLiteral("无法使用系统的密码存储，支付密码只保留到程序关闭，不会被记住");
    QCOMPARE(ui->statusText(), LOGGED_OUT + QLatin1Char('\n') + notice);

    QTest::keyClicks(ui->passwordEdit, QStringLiteral("998877"));
    ui->saveData();
    ui->saveData();
    QCOMPARE(ui->statusText(), LOGGED_OUT + QLatin1Char('\n') + notice);
    QCOMPARE(store.read(), std::optional<QString>(QStringLiteral("998877")));
    QVERIFY(!road.dir.read(QStringLiteral("config.json")).contains("998877"));
}

namespace {

// A caption with its accelerator taken out: "复制(&C)" reads "复制".
bool hasLatinWords(QString caption)
{
    caption.remove(QRegularExpression(QStringLiteral("\\(&.\\)|&|\\t.*")));
    return caption.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
}

} // namespace

// What Qt draws itself in the window (a field's context menu, a dialog's
// buttons) speaks Chinese as the rest of it does.
void TestTrovixUI::qtsOwnTextsAreChinese()
{
    WindowRoad road(NOTHING_SERVED);
    const std::unique_ptr<QTranslator> chinese(QtChinese::install(*QCoreApplication::instance()));
    QVERIFY2(chinese, "Qt's Chinese translations are missing: install qt6-translations-l10n");
    auto* ui = window(road);

    const std::unique_ptr<QMenu> menu(ui->skuEdit->createStandardContextMenu());
    QStringList captions;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            captions << action->text();
    QVERIFY(captions.size() >= 6); // undo, redo, cut, copy, paste, delete, select all
    for (const QString& caption : captions)
        QVERIFY2(!hasLatinWords(caption), qPrintable(captions.join(u'|')));

    QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel);
    for (const QAbstractButton* button : box.buttons())
        QVERIFY2(!hasLatinWords(button->text()), qPrintable(button->text()));
}

void TestTrovixUI::fieldsShowWhatGoesInThem_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QStringList>("tooltipSays");
    QTest::newRow("SKU") << QStringLiteral("skuEdit")
                         << QStringLiteral("商品页地址中的数字，例如 100012043978")
                         << QStringList{QStringLiteral("商品页地址中的数字，例如 100012043978")};
    // Its form, and where to read it.
    QTest::newRow("area") << QStringLiteral("areaEdit")
                          << QStringLiteral("以下划线相连的数字，例如 1_72_2799_0")
                          << QStringList{QStringLiteral("以下划线相连，例如 1_72_2799_0"),
                                         QStringLiteral("商品页"), QStringLiteral("area=")};
}

// Visible to every user, not only to a screen reader: a placeholder in the
// empty field and a tooltip on it.
void TestTrovixUI::fieldsShowWhatGoesInThem()
{
    QFETCH(QString, field);
    QFETCH(QString, placeholder);
    QFETCH(QStringList, tooltipSays);
    WindowRoad road(NOTHING_SERVED);
    window(road);
    auto* edit = qobject_cast<QLineEdit*>(widgetNamed(road, field));
    QVERIFY(edit);
    QCOMPARE(edit->placeholderText(), placeholder);
    for (const QString& part : tooltipSays)
        QVERIFY2(edit->toolTip().contains(part), qPrintable(edit->toolTip()));
}

void TestTrovixUI::fieldThatCannotBeRightIsMarkedAsTyped_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed"); // key by key
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("markedWhileTyping");
    QTest::addColumn<bool>("markedOnceLeft"); // after Tab
    QTest::newRow("a SKU") << QStringLiteral("skuEdit") << QStringLiteral("100012043978")
                           << QStringLiteral("100012043978") << false << false;
    QTest::newRow("a letter in the SKU")
        << QStringLiteral("skuEdit") << QStringLiteral("10001a") << QStringLiteral("10001a") << true << true;
    QTest::newRow("a full-width SKU") << QStringLiteral("skuEdit") << QStringLiteral("１０００１２")
                                      << QStringLiteral("100012") << false << false;
    QTest::newRow("an area ID") << QStringLiteral("areaEdit") << QStringLiteral("1_72_2799_0")
                                << QStringLiteral("1_72_2799_0") << false << false;
    QTest::newRow("hyphens in the area ID") << QStringLiteral("areaEdit") << QStringLiteral("1-72-2799")
                                            << QStringLiteral("1-72-2799") << true << true;
    QTest::newRow("an area ID not finished")
        << QStringLiteral("areaEdit") << QStringLiteral("1_72_") << QStringLiteral("1_72_") << false << true;
    QTest::newRow("two underscores in a row")
        << QStringLiteral("areaEdit") << QStringLiteral("1__72") << QStringLiteral("1__72") << true << true;
    QTest::newRow("full-width digits and underscore")
        << QStringLiteral("areaEdit") << QStringLiteral("１＿７２＿２７９９＿０")
        << QStringLiteral("1_72_2799_0") << false << false;
}

// The mark is a red frame and a warning sign whose tooltip, like the field's,
// says why; the field's own hint comes back once the text may be right.
void TestTrovixUI::fieldThatCannotBeRightIsMarkedAsTyped()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, markedWhileTyping);
    QFETCH(bool, markedOnceLeft);
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    ui->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(ui));
    auto* edit = qobject_cast<QLineEdit*>(widgetNamed(road, field));
    const QString hint = edit->toolTip();
    const QString description = edit->accessibleDescription();
    const auto warningShown = [edit] {
        const QList<QAction*> actions = edit->actions();
        return std::any_of(actions.begin(), actions.end(), [](const QAction* a) { return a->isVisible(); });
    };
    edit->setFocus(Qt::TabFocusReason);
    // Key by key as an input method hands them over: full-width characters have no key of their own.
    for (const QChar c : typed) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
    QCOMPARE(edit->text(), shown);
    auto* check = edit->findChild<FieldCheck*>();
    QCOMPARE(check->marked(), markedWhileTyping);
    QCOMPARE(warningShown(), markedWhileTyping);
    QCOMPARE(edit->styleSheet().isEmpty(), !markedWhileTyping);

    QTest::keyClick(edit, Qt::Key_Tab);
    QVERIFY(!edit->hasFocus());
    QCOMPARE(check->marked(), markedOnceLeft);
    QCOMPARE(warningShown(), markedOnceLeft);
    const QString problem = FieldCheck::problem(
        field == QStringLiteral("skuEdit") ? FieldCheck::Kind::Sku : FieldCheck::Kind::Area, shown);
    QCOMPARE(problem.isEmpty(), !markedOnceLeft);
    QCOMPARE(edit->toolTip(), markedOnceLeft ? problem : hint);
    // Said by a screen reader too.
    QCOMPARE(edit->accessibleDescription(),
             markedOnceLeft ? problem + QStringLiteral("。") + description : description);

    edit->clear(); // nothing typed is nothing wrong
    QVERIFY(!check->marked());
    QCOMPARE(edit->toolTip(), hint);
    QCOMPARE(edit->accessibleDescription(), description);
}

void TestTrovixUI::largerWindowKeepsTheFormAtTheTop_data()
{
    QTest::addColumn<double>("wider");
    QTest::addColumn<double>("taller");
    QTest::newRow("as it opens") << 1.0 << 1.0;
    QTest::newRow("wider") << 1.8 << 1.0;
    QTest::newRow("taller") << 1.0 << 2.5;
    QTest::newRow("wider and taller") << 1.8 << 2.5;
}

// The room a larger window gains goes below the form and beside the buttons:
// nothing floats or stretches, and the status line spans the whole width.
void TestTrovixUI::largerWindowKeepsTheFormAtTheTop()
{
    QFETCH(double, wider);
    QFETCH(double, taller);
    WindowRoad road(NOTHING_SERVED);
    auto* ui = window(road);
    QVERIFY(QTest::qWaitForWindowExposed(ui));
    const QList<QWidget*> placed{ui->skuEdit, ui->buyTimeEdit, ui->endButton, ui->startButton, ui->infoLabel};
    QList<int> tops;
    for (const QWidget* widget : placed)
        tops << widget->y();
    const QSize start = ui->startButton->size();
    const QSize end = ui->endButton->size();

    ui->resize(int(ui->width() * wider), int(ui->height() * taller));
    QTRY_COMPARE(ui->infoLabel->width(), ui->layout()->contentsRect().width());
    QList<int> topsNow;
    for (const QWidget* widget : placed)
        topsNow << widget->y();
    QCOMPARE(topsNow, tops);
    QCOMPARE(ui->startButton->size(), start);
    QCOMPARE(ui->endButton->size(), end);
    QCOMPARE(ui->infoLabel->x(), ui->layout()->contentsRect().left());
}

QTEST_MAIN(TestTrovixUI)
#include "TestTrovixUI.moc"
