#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "practice/FakeShopLogin.h"
#include "support/FakeNotificationService.h"
#include "support/Gate.h"
#include "support/HookedCredentialStore.h"
#include "support/QuestionAnswerer.h"
#include "support/SlowCredentialStore.h"
#include "support/WindowRoad.h"
#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"
#include "ui/FieldCheck.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/RunRecord.h"
#include "ui/TrovixUI.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDateTimeEdit>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QtTest>

Q_DECLARE_METATYPE(WireFault)

// How the shop lets the login in the jar expire, set up on its cart and checkout.
using LoginExpiry = std::function<void(FakeShopCart&)>;
Q_DECLARE_METATYPE(LoginExpiry)

// How the shop echoes the text it is given in one of its replies.
using ShopEcho = std::function<void(FakeShopCart&, const std::string& echo)>;
Q_DECLARE_METATYPE(ShopEcho)

namespace {

const std::string SKU = FakeShopItem::SKU;
// Built from SKU, so it has to stay below it: constants in one source file are initialised from
// top to bottom.
const std::string ITEM_PATH = "/" + SKU + ".html";
const QString SCAN_PROMPT = QStringLiteral("请使用京东扫码登录");
// An upper bound for waiting, not a delay: the QTRY checks return as soon as their condition
// holds, so a large value costs time only when a test fails.
constexpr int WAIT_MS = 15000;

// The whole shop, a program directory with settings for one purchase, and
// the window on them.
struct Road : WindowRoad
{
    Road()
    {
        offerItem();
        item().setStock(1, 34);
        acceptScannedLogins();
        dir.write(QStringLiteral("config.json"),
                  R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 2, "stockInterval": 4})");
    }

    // The window's workers may still ask for the item page held below.
    ~Road() { closeWindow(); }

    // `credentials`: none, the platform's store, which is waited for here.
    TrovixUI& openWindow(CredentialStore* credentials = nullptr)
    {
        TrovixUI& ui = WindowRoad::openWindow({.credentials = credentials,
                                               .awaitCredentials = !credentials,
                                               .buses = Buses::NoneUnderThreadSanitizer});
        recordLoginTexts();
        return ui;
    }

    // Holds the purchase at its item page until its texts are being recorded.
    void holdItemPage()
    {
        shop.route("GET", "item.jd.com", ITEM_PATH, [this](const ShopRequest&) {
            itemPage.arriveAndWait();
            return ShopResponse::html(FakeShopItem::productPageBytes(), "text/html; charset=gbk");
        });
    }

    void recordPurchase()
    {
        recordPurchaseTexts();
        itemPage.open();
    }

    std::vector<std::string> trail() const
    {
        std::vector<std::string> out;
        for (const auto& request : shop.requests())
            out.push_back(request.host + request.path);
        return out;
    }

    Gate itemPage;
};

constexpr bool DBUS_UNDER_TSAN = WindowRoad::UNDER_THREAD_SANITIZER;

// The payment password of the echo tests, and the shop's echo of it and of the
// login cookie in the forms a reply may carry them in: as typed, as the order
// form sends it (u3 before each character) before and after its URL encoding,
// JSON-escaped, HTML character references, the cookie as sent and URL-encoded.
const QString ECHOED_PASSWORD = QStringLiteral("pay secret@4711");
const std::string ECHO = "pay secret@4711 u3pu3au3yu3 u3su3eu3cu3ru3eu3tu3@u34u37u31u31 "
                         "u3pu3au3yu3+u3su3eu3cu3ru3eu3tu3%40u34u37u31u31 pay\\u0020secret\\u00404711 "
                         "pay&#32;secret&#64;4711 thor=FAKE-THOR-LOGIN FAKE%2DTHOR%2DLOGIN";
// A part of every one of those forms.
const QStringList ECHOED_PARTS = {QStringLiteral("secret"), QStringLiteral("4711"), QStringLiteral("u3s"),
                                  QStringLiteral("u34"), QStringLiteral("THOR")};

// Everything of the window's texts that leaves its memory, by where it goes:
// the status line as shown, its tooltip and screen-reader text, what Ctrl+C
// copies from it, the record as shown and kept, and the log file.
QList<std::pair<const char*, QString>> outwardTexts(TrovixUI& ui, const TestProgramDir& dir)
{
    QGuiApplication::clipboard()->clear();
    ui.infoLabel->setFocus();
    ui.infoLabel->setSelection(0, int(ui.infoLabel->text().size()));
    QTest::keyClick(ui.infoLabel, Qt::Key_C, Qt::ControlModifier);
    return {{"status line", ui.statusText()},
            {"label", ui.infoLabel->text()},
            {"tooltip", ui.infoLabel->toolTip()},
            {"description", ui.infoLabel->accessibleDescription()},
            {"clipboard", QGuiApplication::clipboard()->text()},
            {"record view", ui.recordView->toPlainText()},
            {"record", ui.runRecord->lines().join(u'\n')},
            {"log file", QString::fromUtf8(dir.read(QStringLiteral("trovix.log")))}};
}

std::string refusalJson(int resultCode)
{
    return R"({"success":false,"resultCode":)" + std::to_string(resultCode) +
           R"(,"message":"很遗憾没有抢到"})";
}

} // namespace

class TestTrovixControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void wholeRoadFromQrLoginToOrder();
    void restoredLoginGoesStraightToThePurchase();
    void runRecordKeepsEveryTextInAnOwnerOnlyLog();
    void endDuringLogin_data();
    void endDuringLogin();
    void endDuringStartTimeWait();
    void startTimeFarAheadIsAskedAbout_data();
    void startTimeFarAheadIsAskedAbout();
    void timeLeftShowsInTheTitle();
    void startTimePassedIsSaid();
    void endDuringPolling();
    void qrReplyNotOkAbandonsTheClick();
    void qrFetchFailureAbandonsTheClick_data();
    void qrFetchFailureAbandonsTheClick();
    void purchaseThatCannotBeginReturnsToReady_data();
    void purchaseThatCannotBeginReturnsToReady();
    void formFieldsAreTrimmedAndAnEmptyOneRefused_data();
    void formFieldsAreTrimmedAndAnEmptyOneRefused();
    void failingScanPollIsRetriedThenGivenUp_data();
    void failingScanPollIsRetriedThenGivenUp();
    void closingWithARequestInFlightIsPrompt();

    void startTimeIsAsciiUnderAnyLocale();
    void stoppedWaitingPurchaseDoesNotHoldBackTheNext();
    void oldLoginRunsTextDoesNotUndoANewRun();
    void stalledLoginTestDoesNotKeepTheWindowAway();
    void unwritableHomeStillBuys_data();
    void unwritableHomeStillBuys();
    void longStatusTextKeepsTheWindowsSize();

    void endAndStartWhileOrderingPlaceOneOrder();
    void stoppedPurchasesOrderDuringStartIsTheOnlyOne_data();
    void stoppedPurchasesOrderDuringStartIsTheOnlyOne();
    void stoppedPassStillEndingAtStartPlacesTheOnlyOrder();
    void stalledStoppedPassHoldsBackNoClick();
    void orderWithoutReplyIsNotSubmittedAgain_data();
    void orderWithoutReplyIsNotSubmittedAgain();
    void loginStoppedAfterItsTicketShowsThePurchaseUnderWay();
    void closingWithWorkUnderWayAsksFirst_data();
    void closingWithWorkUnderWayAsksFirst();
    void closingDuringAnOrderAttemptWaitsForItsOutcome();

    void placedOrderIsAnnounced();
    void expiredQrCodeIsAnnounced();
    void expiredLoginIsNamedOncePerPurchase_data();
    void expiredLoginIsNamedOncePerPurchase();
    void refusedAttemptsReasonsReachTheRecord_data();
    void refusedAttemptsReasonsReachTheRecord();
    void echoedSecretsLeaveNoTrace_data();
    void echoedSecretsLeaveNoTrace();
    void workerTextQuotingTheSecretsLeavesNoTrace();
    void keyringThatAnswersLateFillsThePassword_data();
    void keyringThatAnswersLateFillsThePassword();
    void withoutNotificationServiceThePurchaseIsUnchanged_data();
    void withoutNotificationServiceThePurchaseIsUnchanged();

    void endSaysAtOnceWhatWasStopped_data();
    void endSaysAtOnceWhatWasStopped();
    void refusedAttemptAndPauseShowOnTheStatusLine_data();
    void refusedAttemptAndPauseShowOnTheStatusLine();
    void fieldThatCannotBeRightIsNamedAtStart_data();
    void fieldThatCannotBeRightIsNamedAtStart();
    void formIsKeptWhateverFollowsStart_data();
    void formIsKeptWhateverFollowsStart();
    void formIsReadOnlyWhileAPurchaseRuns_data();
    void formIsReadOnlyWhileAPurchaseRuns();
    void statusLineGetsNoTextCursorFromTheButtons_data();
    void statusLineGetsNoTextCursorFromTheButtons();
};

void TestTrovixControl::initTestCase()
{
    KeychainCredentialStore store;
    // remembers() is asked after a read, so that the store has been tried once. A failure here
    // makes QtTest skip the tests, instead of letting them fail one by one for a reason that is
    // hard to see.
    store.read();
    QVERIFY2(store.remembers(),
             "no credential store: run the test inside dbus-run-session with gnome-keyring unlocked");
}

void TestTrovixControl::cleanup()
{
    // The keychain outlives the test program, so a password saved by one test would otherwise be
    // loaded by the next window.
    KeychainCredentialStore().remove();
}

void TestTrovixControl::wholeRoadFromQrLoginToOrder()
{
    Road road;
    road.login().confirmAfter(3);
    road.cart().requireInvoiceSwitch();
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 4)
            road.item().setStock(1, 33); // in stock from the second pass on
    });
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("当前登录状态是: 未登录"));
    const QSize size = ui.size();
    const QRect endPlace = ui.endButton->geometry();

    road.start();
    QVERIFY(ui.qrLabel->isVisible());
    QCOMPARE(ui.size(), size); // the code shows in the place kept for it
    QCOMPARE(ui.endButton->geometry(), endPlace);
    auto* placeHint = road.child<QLabel>(QStringLiteral("qrPlaceHint"));
    QVERIFY(placeHint && !placeHint->isVisible());
    QVERIFY(!ui.qrLabel->pixmap().isNull());
    QCOMPARE(ui.infoLabel->text(), SCAN_PROMPT);
    QCOMPARE(road.buttons(), Buttons::EndOnly);

    // "成功" is handled without a click: the purchase starts on its own.
    QVERIFY(road.waitForPurchase());
    QVERIFY(!ui.qrLabel->isVisible());
    QCOMPARE(ui.infoLabel->text(), SCAN_PROMPT);
    QVERIFY(ui.session.isLogin);
    QVERIFY(road.dir.exists(QStringLiteral("cookies/jd.cookies")));
    road.recordPurchase();
    QCOMPARE(ui.size(), size); // nor shrinks back once the code is gone
    QCOMPARE(ui.endButton->geometry(), endPlace);
    QVERIFY(placeHint->isVisible());

    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("下单成功"), WAIT_MS);
    QVERIFY(road.waitForPurchaseEnd());
    QCOMPARE(road.loginTexts, QStringList{QStringLiteral("成功")});
    QCOMPARE(road.purchaseTexts, QStringList({QStringLiteral("定时中，将于 2026-12-16 10:00:00 开始执行"),
                                              QStringLiteral("10:00:06 不满足下单条件，4s后进行下一次查询"),
                                              QStringLiteral("100012043978 满足下单条件，开始执行"),
                                              QStringLiteral("下单成功")}));
    QCOMPARE(road.buttons(), Buttons::EndOnly);
    QVERIFY(!ui.qrLabel->isVisible());

    const std::vector<std::string> expected = {
        "qr.m.jd.com/show",
        "qr.m.jd.com/check",
        "qr.m.jd.com/check",
        "qr.m.jd.com/check",
        "qr.m.jd.com/check",
        "passport.jd.com/uc/qrCodeTicketValidation",
        "item.jd.com" + ITEM_PATH,
        "c0.3.cn/stock",
        "c0.3.cn/stock",
        "api.m.jd.com/api",
        "api.m.jd.com/api",
        "trade.jd.com/shopping/order/getOrderInfo.action",
        "trade.jd.com/shopping/order/submitOrder.action",
        "trade.jd.com/shopping/dynamic/invoice/saveInvoice.action",
        "trade.jd.com/shopping/order/getOrderInfo.action",
        "trade.jd.com/shopping/order/submitOrder.action",
    };
    QCOMPARE(road.trail(), expected);
    QCOMPARE(road.clock.sleeps(), std::vector<double>({2, 2, 2, 4, 5}));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.cart().orders().front().lines.front().num, 2);
    QVERIFY(road.cart().invoiceSwitched());

    // The settings file holds what the form showed when the purchase started.
    const auto saved =
        nlohmann::ordered_json::parse(road.dir.read(QStringLiteral("config.json")).toStdString());
    QCOMPARE(QString::fromStdString(saved["buyTime"].get<std::string>()), ui.buyTimeEdit->text());
}

void TestTrovixControl::restoredLoginGoesStraightToThePurchase()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("当前登录状态是: 已登录"));

    road.start();
    QVERIFY(ui.buyerThread);
    QVERIFY(!ui.qrLabel->isVisible());
    QCOMPARE(road.buttons(), Buttons::EndOnly);
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("当前登录状态是: 已登录")); // until the worker's first text
    road.recordPurchase();
    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("下单成功"), WAIT_MS);
    QVERIFY(road.shop.requestsTo("qr.m.jd.com", "/show").empty());
    QCOMPARE(road.cart().orders().size(), size_t(1));
}

// A user back after hours scrolls the record; the log file holds the same
// lines, readable by its owner only, with no password or login cookie in it.
void TestTrovixControl::runRecordKeepsEveryTextInAnOwnerOnlyLog()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.passwordEdit->setText(QStringLiteral("pay-secret-4711"));
    QVERIFY(!ui.recordView->isVisible()); // collapsed until asked for
    road.start();
    road.recordPurchase();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));

    auto* toggle = road.child<QToolButton>(QStringLiteral("runRecordToggle"));
    QVERIFY(toggle);
    toggle->click();
    QVERIFY(ui.recordView->isVisible());
    QVERIFY(ui.height() >= ui.layout()->totalHeightForWidth(ui.width())); // nothing cut off
    QVERIFY(ui.recordView->isReadOnly());
    QVERIFY(ui.recordView->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    const QStringList expected = {
        QStringLiteral("2026-12-16 10:00:00  当前登录状态是: 已登录"),
        QStringLiteral("2026-12-16 10:00:00  定时中，将于 2026-12-16 10:00:00 开始执行"),
        QStringLiteral("2026-12-16 10:00:00  100012043978 满足下单条件，开始执行"),
    };
    const QStringList shown = ui.recordView->toPlainText().split(u'\n');
    QVERIFY2(shown.size() == 4 && shown.mid(0, 3) == expected &&
                 shown[3].endsWith(QStringLiteral("  下单成功")),
             qPrintable(shown.join(u'|')));

    const QString log = road.dir.filePath(QStringLiteral("trovix.log"));
    QCOMPARE(QFileInfo(log).permissions() &
                 ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = road.dir.read(QStringLiteral("trovix.log"));
    QCOMPARE(QString::fromUtf8(bytes), ui.runRecord->lines().join(u'\n') + u'\n');
    QVERIFY(!bytes.contains("pay-secret-4711"));
    for (const std::string& thor : road.login().logins())
        QVERIFY(!bytes.contains(QByteArray::fromStdString(thor)));
    QVERIFY(!bytes.contains(QByteArray::fromStdString(FakeShopCart::loginCookieLine()).split('\t').last()));
}

void TestTrovixControl::endDuringLogin_data()
{
    QTest::addColumn<bool>("startAgainAtOnce");
    QTest::addColumn<bool>(
        "inItsPause"); // the stopped run is held in the pause after its poll, else in the poll
    QTest::newRow("End, during a poll") << false << false;
    QTest::newRow("End, then Start at once, during a poll") << true << false;
    QTest::newRow("End, then Start at once, during the pause") << true << true;
}

// End stops the login run; a Start at once, while the stopped run still
// finishes its poll or its pause, gives a new code a run of its own: the
// stopped run's texts never reach the window.
void TestTrovixControl::endDuringLogin()
{
    QFETCH(bool, startAgainAtOnce);
    QFETCH(bool, inItsPause);
    Road road;
    Gate held;
    if (inItsPause) {
        road.clock.onSleep([&](int index, double) {
            if (index == 0)
                held.arriveAndWait();
        });
    } else {
        road.login().onPoll([&](int poll) {
            if (poll == 1)
                held.arriveAndWait();
        });
    }
    const auto release = qScopeGuard([&] { held.open(); });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(held.waitForArrival());
    TicketThread* stopped = ui.ticketThread;

    road.end();
    QCOMPARE(road.state(), WindowState(Buttons::StartOnly, QStringLiteral("已取消登录")));
    QVERIFY(!ui.qrLabel->isVisible()); // at once: no run polls for it any more
    if (!startAgainAtOnce) {
        held.open();
        QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("已取消登录"), WAIT_MS);
        QVERIFY(!ui.qrLabel->isVisible());
        QCOMPARE(road.buttons(), Buttons::StartOnly);
        QVERIFY(ui.ticketThread->wait(WAIT_MS));
        QCOMPARE(road.login().pollCount(), 1);
        return;
    }

    road.start();
    QCOMPARE(road.shop.requestsTo("qr.m.jd.com", "/show").size(), size_t(2));
    QVERIFY(ui.ticketThread != stopped);
    road.login().confirmAfter(1);
    held.open();
    // The new run polls the new code, and the login completes once it is
    // scanned; the stopped run's "已取消登录" (which the recorder of its texts
    // hears) never shows.
    QVERIFY(road.waitForPurchase());
    QVERIFY(ui.session.isLogin);
    QTRY_COMPARE_WITH_TIMEOUT(road.loginTexts, QStringList{QStringLiteral("已取消登录")}, WAIT_MS);
    // End's own line, and none of the stopped run.
    QCOMPARE(ui.runRecord->lines().filter(QStringLiteral("已取消登录")).size(), 1);
    QVERIFY(ui.endButton->isEnabled());
    road.end();
    road.recordPurchase();
}

void TestTrovixControl::startTimeFarAheadIsAskedAbout_data()
{
    QTest::addColumn<int>("daysAhead");
    QTest::addColumn<QString>("answer"); // empty: nothing is asked
    QTest::addColumn<QString>("question");
    QTest::addColumn<bool>("started");
    QTest::newRow("years ahead, to be changed")
        << 8 * 365 << QStringLiteral("修改时间") << QStringLiteral("开始时间在 8 年后，确定吗？") << false;
    QTest::newRow("ten days ahead, meant")
        << 10 << QStringLiteral("确定") << QStringLiteral("开始时间在 10 天后，确定吗？") << true;
    QTest::newRow("three days ahead") << 3 << QString() << QString() << true;
}

// A slip of a year's or a month's digit would wait for it: asked once, before the wait.
void TestTrovixControl::startTimeFarAheadIsAskedAbout()
{
    QFETCH(int, daysAhead);
    QFETCH(QString, answer);
    QFETCH(QString, question);
    QFETCH(bool, started);
    Road road;
    road.restoreLogin();
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.buyTimeEdit->setDateTime(road.clock.now().addDays(daysAhead));
    std::unique_ptr<QuestionAnswerer> answerer;
    if (!answer.isEmpty())
        answerer = std::make_unique<QuestionAnswerer>(answer);
    road.start();

    QCOMPARE(answerer ? answerer->question : QString(), question);
    QCOMPARE(road.buttons(), started ? Buttons::EndOnly : Buttons::StartOnly);
    if (!started)
        QCOMPARE(ui.statusText(), QStringLiteral("请重新设定开始时间后再开始"));
    road.recordPurchase();
}

// While the purchase waits, the time left shows in the title, and so in the task bar.
void TestTrovixControl::timeLeftShowsInTheTitle()
{
    Road road;
    road.restoreLogin();
    road.holdItemPage(); // before the wait begins
    TrovixUI& ui = road.openWindow();
    ui.buyTimeEdit->setDateTime(road.clock.now().addDays(1).addSecs(2 * 3600 + 13 * 60 + 5));
    road.start();
    QCOMPARE(ui.windowTitle(), QStringLiteral("Trovix — 还有 1 天 02:13:05"));

    road.clock.advance(86400 + 1);
    QTRY_COMPARE_WITH_TIMEOUT(ui.windowTitle(), QStringLiteral("Trovix — 还有 02:13:04"), WAIT_MS);
    road.end();
    QCOMPARE(ui.windowTitle(), QStringLiteral("Trovix"));
    road.recordPurchase();
}

void TestTrovixControl::startTimePassedIsSaid()
{
    Road road;
    road.restoreLogin();
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.buyTimeEdit->setDateTime(road.clock.now().addDays(-1));
    road.start();
    QVERIFY2(ui.statusText().endsWith(QStringLiteral("开始时间已过，现在就开始查询库存")),
             qPrintable(ui.statusText()));
    QCOMPARE(ui.windowTitle(), QStringLiteral("Trovix"));
    road.recordPurchase();
}

void TestTrovixControl::endDuringStartTimeWait()
{
    Road road;
    road.restoreLogin();
    Gate waiting;
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            waiting.arriveAndWait();
    });
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.buyTimeEdit->setDateTime(road.clock.now().addSecs(2));
    road.start();
    road.recordPurchase();
    QVERIFY(waiting.waitForArrival());

    road.end();
    QCOMPARE(road.buttons(), Buttons::StartOnly);
    QCOMPARE(ui.infoLabel->text(),
             QStringLiteral("10:00:00 已取消下单")); // at End, not when the wait is over
    waiting.open();
    QTRY_VERIFY_WITH_TIMEOUT(road.purchaseTexts.endsWith(QStringLiteral("10:00:02 已取消下单")), WAIT_MS);
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("10:00:00 已取消下单"));
    QCOMPARE(road.purchaseTexts.first(), QStringLiteral("定时中，将于 2026-12-16 10:00:02 开始执行"));
    QVERIFY(road.shop.requestsTo("c0.3.cn", "/stock").empty());
    QVERIFY(ui.startButton->isEnabled());
}

void TestTrovixControl::endDuringPolling()
{
    Road road;
    road.restoreLogin();
    Gate sleeping;
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            sleeping.arriveAndWait();
    });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(sleeping.waitForArrival());
    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(),
                              QStringLiteral("10:00:00 不满足下单条件，4s后进行下一次查询"), WAIT_MS);

    road.end();
    QCOMPARE(road.buttons(), Buttons::StartOnly);
    // No "next query" stays on the status line once End has stopped them
    // (the clock stands at the pause's end while the pause is held).
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("10:00:04 已取消下单"));
    sleeping.open();
    QVERIFY(road.waitForPurchaseEnd());
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("10:00:04 已取消下单"));
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
}

void TestTrovixControl::qrReplyNotOkAbandonsTheClick()
{
    Road road;
    road.shop.route("GET", "qr.m.jd.com", "/show", [](const ShopRequest&) {
        ShopResponse busy = ShopResponse::html("<html>busy</html>");
        busy.status = 503;
        return busy;
    });
    TrovixUI& ui = road.openWindow();
    road.start();
    QCOMPARE(road.buttons(), Buttons::StartOnly);
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(!ui.ticketThread->isRunning());
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("获取二维码失败，请重试"));
    QVERIFY(road.shop.requestsTo("qr.m.jd.com", "/check").empty());
}

void TestTrovixControl::qrFetchFailureAbandonsTheClick_data()
{
    QTest::addColumn<bool>("stall");
    QTest::addColumn<QString>("wording");
    QTest::newRow("connection dropped")
        << false << QStringLiteral("服务器没有回复（Server returned nothing (no headers, no data)）");
    QTest::newRow("no answer within the time-out")
        << true << QStringLiteral("网络超时，服务器没有及时回应（Timeout was reached）");
}

// A newcomer without network presses Start: the click is abandoned, and the
// status line says why.
void TestTrovixControl::qrFetchFailureAbandonsTheClick()
{
    QFETCH(bool, stall);
    QFETCH(QString, wording);
    Road road;
    road.shop.route("GET", "qr.m.jd.com", "/show", [stall](const ShopRequest&) {
        ShopResponse failed;
        failed.hangUp = !stall;
        failed.stall = stall;
        return failed;
    });
    TrovixUI& ui = road.openWindow();
    ui.session.timeout = 1;
    road.start();
    QCOMPARE(road.buttons(), Buttons::StartOnly);
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(!ui.ticketThread->isRunning());
    QVERIFY2(ui.statusText().startsWith(QStringLiteral("获取二维码失败，请重试：")),
             qPrintable(ui.statusText()));
    QCOMPARE(ui.statusText().contains(QStringLiteral("Timeout")), stall);
    // libcurl's words stay, in brackets after the Chinese.
    QVERIFY2(ui.statusText().endsWith(wording), qPrintable(ui.statusText()));
}

void TestTrovixControl::purchaseThatCannotBeginReturnsToReady_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<bool>("pageUnreachable");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a SKU with a typo")
        << QStringLiteral("100012043979") << false << QStringLiteral("获取商品信息失败，请检查SKU是否正确");
    QTest::newRow("an item page that does not load")
        << QString::fromStdString(SKU) << true << QStringLiteral("获取商品信息失败：");
}

// The window would otherwise show a purchase under way while none runs.
void TestTrovixControl::purchaseThatCannotBeginReturnsToReady()
{
    QFETCH(QString, sku);
    QFETCH(bool, pageUnreachable);
    QFETCH(QString, expected);
    Road road;
    road.restoreLogin();
    if (pageUnreachable)
        road.shop.route("GET", "item.jd.com", ITEM_PATH, [](const ShopRequest&) {
            ShopResponse dropped;
            dropped.hangUp = true;
            return dropped;
        });
    TrovixUI& ui = road.openWindow();
    ui.skuEdit->setText(sku);
    road.start();
    QVERIFY(ui.buyerThread);
    QTRY_VERIFY_WITH_TIMEOUT(ui.startButton->isEnabled(), WAIT_MS);
    QVERIFY(ui.statusText().startsWith(expected));
    if (pageUnreachable)
        QVERIFY2(ui.statusText().endsWith(BuyerThread::NOT_STARTED), qPrintable(ui.statusText()));
    QVERIFY(!ui.endButton->isEnabled());
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QVERIFY(road.shop.requestsTo("c0.3.cn", "/stock").empty());
}

void TestTrovixControl::formFieldsAreTrimmedAndAnEmptyOneRefused_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("area");
    QTest::addColumn<QString>("expected");
    QTest::newRow("SKU and area pasted with spaces")
        << QStringLiteral(" 100012043978\t ") << QStringLiteral(" 1_72_2799_0 ")
        << QStringLiteral("下单成功");
    QTest::newRow("an empty SKU") << QString() << QStringLiteral("1_72_2799_0")
                                  << QStringLiteral("请填写商品SKU后再开始");
    QTest::newRow("a SKU of spaces") << QStringLiteral("   ") << QStringLiteral("1_72_2799_0")
                                     << QStringLiteral("请填写商品SKU后再开始");
    QTest::newRow("an empty area") << QStringLiteral("100012043978") << QStringLiteral(" ")
                                   << QStringLiteral("请填写地区ID后再开始");
}

// An empty field is refused before the QR login: the user would scan for a
// purchase that cannot run.
void TestTrovixControl::formFieldsAreTrimmedAndAnEmptyOneRefused()
{
    QFETCH(QString, sku);
    QFETCH(QString, area);
    QFETCH(QString, expected);
    const bool buys = expected == QStringLiteral("下单成功");
    Road road;
    road.login().confirmAfter(0);
    road.item().setStock(1, 33);
    TrovixUI& ui = road.openWindow();
    ui.skuEdit->setText(sku);
    ui.areaEdit->setText(area);
    road.start();
    QVERIFY(road.waitForStatus(expected));
    QCOMPARE(road.buttons(), buys ? Buttons::EndOnly : Buttons::StartOnly);
    QCOMPARE(ui.skuEdit->text(), sku.trimmed());
    QCOMPARE(ui.areaEdit->text(), area.trimmed());
    if (!buys) {
        QVERIFY(road.shop.requests().empty());
        return;
    }
    QCOMPARE(road.shop.requestsTo("item.jd.com", ITEM_PATH).size(), size_t(1));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    const auto saved =
        nlohmann::ordered_json::parse(road.dir.read(QStringLiteral("config.json")).toStdString());
    QCOMPARE(saved["skuId"].get<std::string>(), SKU);
    QCOMPARE(saved["areaId"].get<std::string>(), std::string("1_72_2799_0"));
}

void TestTrovixControl::failingScanPollIsRetriedThenGivenUp_data()
{
    QTest::addColumn<int>("failures");
    QTest::newRow("two unreadable scan replies, then the confirmation") << 2;
    QTest::newRow("three unreadable scan replies") << 3;
}

// The user scans and confirms while the shop's scan status fails: the login
// goes on through a short outage, and one that lasts is named.
void TestTrovixControl::failingScanPollIsRetriedThenGivenUp()
{
    QFETCH(int, failures);
    const bool givenUp = failures == 3;
    Road road;
    std::vector<FakeShopLogin::Poll> polls{FakeShopLogin::Poll::notScanned()};
    for (int failure = 0; failure < failures; ++failure)
        polls.push_back(FakeShopLogin::Poll::reply(ShopResponse::html("<html>系统繁忙</html>")));
    polls.push_back(FakeShopLogin::Poll::confirmed());
    road.login().setPolls(polls);
    TrovixUI& ui = road.openWindow();
    road.start();
    QCOMPARE(ui.statusText(), SCAN_PROMPT);

    if (!givenUp) {
        QVERIFY(road.waitForPurchase());
        QVERIFY(ui.session.isLogin);
        QVERIFY(ui.endButton->isEnabled());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(ui.startButton->isEnabled(), WAIT_MS);
    QVERIFY2(ui.statusText().startsWith(TicketThread::LOGIN_FAILED), qPrintable(ui.statusText()));
    QVERIFY(!ui.endButton->isEnabled());
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(!ui.buyerThread);
    QCOMPARE(road.clock.sleeps(), std::vector<double>({2, 2, 2}));
}

void TestTrovixControl::closingWithARequestInFlightIsPrompt()
{
    Road road;
    road.restoreLogin();
    road.item().stallStock();
    road.openWindow();
    road.start();
    QTRY_VERIFY_WITH_TIMEOUT(!road.shop.requestsTo("c0.3.cn", "/stock").empty(), WAIT_MS);

    QuestionAnswerer answerer(QStringLiteral("退出"));
    QElapsedTimer closing;
    closing.start();
    QVERIFY(road.ui().close());
    road.closeWindow();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
}

// The start time goes to the file and to the start-time wait as ASCII digits,
// whatever digits the user's locale writes.
void TestTrovixControl::startTimeIsAsciiUnderAnyLocale()
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    const auto restore = qScopeGuard([&before] { QLocale::setDefault(before); });
    QVERIFY(QLocale().toString(1) != QStringLiteral("1")); // the locale has digits of its own

    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    QCOMPARE(ui.buyTimeEdit->text(), QStringLiteral("2026-12-16 10:00:00"));
    road.start();
    road.recordPurchase();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QCOMPARE(road.purchaseTexts.first(), QStringLiteral("定时中，将于 2026-12-16 10:00:00 开始执行"));
    const auto saved =
        nlohmann::ordered_json::parse(road.dir.read(QStringLiteral("config.json")).toStdString());
    QCOMPARE(saved["buyTime"].get<std::string>(), std::string("2026-12-16 10:00:00"));
}

// End during a start-time wait set far off by mistake, then Start with a
// corrected time: the new purchase runs at once. The stopped one ends only
// when its wait is over, and its texts no longer reach the status line.
void TestTrovixControl::stoppedWaitingPurchaseDoesNotHoldBackTheNext()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    Gate oldWaiting;
    std::atomic<QThread*> oldWorker{nullptr};
    road.clock.onSleep([&](int, double) {
        if (QThread::currentThread() == oldWorker.load())
            oldWaiting.arriveAndWait();
    });
    const auto release = qScopeGuard([&oldWaiting] { oldWaiting.open(); });
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    const QDateTime tomorrow = road.clock.now().addDays(1);
    ui.buyTimeEdit->setDateTime(tomorrow);
    road.start();
    QPointer<BuyerThread> old = ui.buyerThread;
    oldWorker = old.data();
    road.itemPage.open();
    QVERIFY(oldWaiting.waitForArrival());
    QVERIFY(road.waitForStatus(QStringLiteral("定时中，将于 2026-12-17 10:00:00 开始执行")));
    road.end();

    ui.buyTimeEdit->setDateTime(road.clock.now());
    road.start();
    QVERIFY(ui.buyerThread != old);
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QVERIFY(old->isRunning()); // still in its wait
    QCOMPARE(road.cart().orders().size(), size_t(1));

    road.clock.setNow(tomorrow);
    oldWaiting.open();
    QVERIFY(old->wait(WAIT_MS));
    QVERIFY(road.handleQueued()); // the stopped one's last texts and its end, as the window got them
    QCOMPARE(ui.statusText(), QStringLiteral("下单成功")); // not the stopped one's cancel text
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
}

// End, then Start at once: the stopped login run makes its last check while
// the new QR image is being fetched and ends, so a new run starts. Its queued
// "已取消登录" must not hide the new code nor show the ready state.
void TestTrovixControl::oldLoginRunsTextDoesNotUndoANewRun()
{
    Road road;
    Gate firstPoll, secondPoll;
    road.login().onPoll([&](int poll) {
        if (poll == 1)
            firstPoll.arriveAndWait();
        else if (poll == 2)
            secondPoll.arriveAndWait();
    });
    const auto release = qScopeGuard([&] {
        firstPoll.open();
        secondPoll.open();
    });
    TrovixUI& ui = road.openWindow();
    road.login().onShow([&](int image) {
        if (image != 2)
            return;
        // While the window fetches the new image, the stopped run makes its
        // last check and ends.
        firstPoll.open();
        ui.ticketThread->wait(QDeadlineTimer(WAIT_MS));
    });
    road.start();
    QVERIFY(firstPoll.waitForArrival());
    road.end();
    road.start();

    QVERIFY(secondPoll.waitForArrival()); // a new run polls for the new code
    QTRY_COMPARE_WITH_TIMEOUT(road.loginTexts, QStringList{QStringLiteral("已取消登录")}, WAIT_MS);
    QCoreApplication::processEvents();
    QCOMPARE(road.state(), WindowState(Buttons::EndOnly, SCAN_PROMPT));
    QVERIFY(ui.qrLabel->isVisible());

    // End stops the run whose code is shown.
    road.end();
    secondPoll.open();
    QVERIFY(road.waitForStatus(QStringLiteral("已取消登录")));
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(ui.startButton->isEnabled());
    QVERIFY(ui.ticketThread->wait(WAIT_MS));
    QCOMPARE(road.login().pollCount(), 2);
}

// A stalled order host at start-up: the login test gives up at its time-out,
// the window appears logged out, and the restored cookies are kept.
void TestTrovixControl::stalledLoginTestDoesNotKeepTheWindowAway()
{
    Road road;
    road.restoreLogin();
    road.shop.route("GET", "order.jd.com", "/center/list.action", [](const ShopRequest&) {
        ShopResponse stalled;
        stalled.stall = true;
        return stalled;
    });
    const QByteArray cookies = road.dir.read(QStringLiteral("cookies/jd.cookies"));
    QElapsedTimer opening;
    opening.start();
    TrovixUI& ui = road.WindowRoad::openWindow({.awaitCredentials = false, .timeout = 1});
    QVERIFY2(opening.elapsed() < 5000, qPrintable(QString::number(opening.elapsed())));
    QCOMPARE(ui.statusText(), QStringLiteral("当前登录状态是: 未登录"));
    QVERIFY(!ui.session.isLogin);
    QCOMPARE(ui.session.sess->jar().size(), size_t(1));
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), cookies);
}

void TestTrovixControl::unwritableHomeStillBuys_data()
{
    QTest::addColumn<bool>("afterQrLogin");
    QTest::newRow("Start while logged in") << false;
    QTest::newRow("after a QR login") << true;
}

// A home that cannot be written: the purchase runs from what the window
// holds, and every text of the run says that nothing could be saved.
void TestTrovixControl::unwritableHomeStillBuys()
{
    QFETCH(bool, afterQrLogin);
    Road road;
    road.login().confirmAfter(0);
    road.dir.write(QStringLiteral("file"), "x");
    // A folder that cannot exist, whoever runs the test; Start waits for the
    // credential store's answer, else it says it has not.
    TrovixUI& ui =
        road.WindowRoad::openWindow({.programDir = road.dir.filePath(QStringLiteral("file/below-a-file"))});
    ui.skuEdit->setText(QString::fromStdString(SKU)); // no settings file to fill the form from
    ui.areaEdit->setText(QStringLiteral("1_72_2799_0"));
    if (!afterQrLogin) {
        ui.session.sess->jar().addLines({FakeShopCart::loginCookieLine()});
        ui.session.isLogin = true;
    }
    road.start();
    QVERIFY(road.waitForStatusContaining(QStringLiteral("不满足下单条件")));
    const QStringList lines = ui.statusText().split(u'\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[1].startsWith(QStringLiteral("无法写入 config.json（")) &&
                 lines[1].endsWith(QStringLiteral("），设置和登录都无法保存，本次仍按窗口中的设置下单")),
             qPrintable(lines[1]));
    QVERIFY(ui.buyerThread);
    QCOMPARE(ui.buyerThread->taskParam().skuId, SKU);
    QVERIFY(!ui.qrLabel->isVisible());
    QCOMPARE(road.buttons(), Buttons::EndOnly);
    QCOMPARE(ui.session.isLogin, true);
}

// A busy page in the stock reply's place is described, not shown: the window
// keeps its size, and nothing of the page reaches the status line or its tooltip.
void TestTrovixControl::longStatusTextKeepsTheWindowsSize()
{
    Road road;
    road.restoreLogin();
    std::string page = "<html><body><img src=\"file:///etc/hostname\">";
    for (int line = 0; line < 400; ++line)
        page += "<p>服务繁忙 " + std::to_string(line) + " " + std::string(100, 'x') + "</p>\n";
    page += "</body></html>";
    road.item().setStockBody(page);
    Gate sleeping;
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            sleeping.arriveAndWait();
    });
    const auto release = qScopeGuard([&sleeping] { sleeping.open(); });
    TrovixUI& ui = road.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&ui));
    const QSize size = ui.size();
    road.start();
    QVERIFY(sleeping.waitForArrival());
    QVERIFY(road.waitForStatusContaining(QStringLiteral("库存信息发生异常")));
    QCoreApplication::processEvents();
    QCOMPARE(ui.size(), size);
    QVERIFY(ui.infoLabel->text().size() < 1000);
    QVERIFY(ui.infoLabel->text().count(QLatin1Char('\n')) < 3);
    QCOMPARE(ui.infoLabel->textFormat(), Qt::PlainText);
    QVERIFY2(ui.statusText().startsWith(
                 QStringLiteral("查询 100012043978 库存信息发生异常：库存接口返回了网页（HTTP 200，约 ")) &&
                 ui.statusText().endsWith(QStringLiteral(" KB），不是库存数据")),
             qPrintable(ui.statusText()));
    QVERIFY(!ui.infoLabel->toolTip().contains(QStringLiteral("服务繁忙")));
    QVERIFY(!ui.infoLabel->toolTip().contains(QStringLiteral("img")));

    road.end();
    sleeping.open();
    QVERIFY(road.waitForStatusEndingWith(QStringLiteral("已取消下单")));
    QVERIFY(ui.infoLabel->toolTip().isEmpty());
}

namespace {

// Another window has the focus, as the user's browser would while Trovix polls.
bool lookElsewhere(QWidget& other)
{
    other.show();
    other.activateWindow();
    return QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, WAIT_MS);
}

} // namespace

// End and Start while the first purchase pauses between its order attempts:
// the new purchase must not order the item a second time once the first has.
void TestTrovixControl::endAndStartWhileOrderingPlaceOneOrder()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.cart().refuseSubmissions({refusalJson(60017)});
    Gate betweenAttempts;
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 5)
            betweenAttempts.arriveAndWait();
    });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(betweenAttempts.waitForArrival());
    // The refused attempt follows on a second line.
    QVERIFY(road.waitForStatusStartingWith(QStringLiteral("100012043978 满足下单条件，开始执行\n")));

    road.end();
    road.start();
    QVERIFY(!ui.startButton->isEnabled());
    betweenAttempts.open();

    QVERIFY(road.waitForStatus(BuyerThread::ALREADY_ORDERED));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("trade.jd.com", FakeShopCart::SUBMIT_PATH).size(), size_t(2));
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
    QCOMPARE(road.buttons(), Buttons::StartOnly); // back to Ready: the next Start is a new purchase
}

void TestTrovixControl::stoppedPurchasesOrderDuringStartIsTheOnlyOne_data()
{
    QTest::addColumn<WireFault>("lost");
    QTest::addColumn<QString>("stoppedText");
    QTest::addColumn<QString>("newText");
    QTest::newRow("order placed") << WireFault::None << BuyerThread::ORDER_PLACED
                                  << BuyerThread::ALREADY_ORDERED;
    QTest::newRow("reply lost") << WireFault::CloseWithoutReply << BuyerThread::ORDER_OUTCOME_UNKNOWN
                                << BuyerThread::ALREADY_SUBMITTED;
}

// End while the order is being submitted, then Start: the stopped purchase's
// order is counted while the click is still saving the settings. The new
// purchase was started while that order went out, and places none.
void TestTrovixControl::stoppedPurchasesOrderDuringStartIsTheOnlyOne()
{
    QFETCH(WireFault, lost);
    QFETCH(QString, stoppedText);
    QFETCH(QString, newText);
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    if (lost != WireFault::None)
        road.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, lost);
    Gate submitting;
    road.cart().onSubmission([&] { submitting.arriveAndWait(); });
    const auto release = qScopeGuard([&submitting] { submitting.open(); });
    KeychainCredentialStore keyring;
    HookedCredentialStore credentials(keyring);
    TrovixUI& ui = road.openWindow(&credentials);
    QTRY_VERIFY_WITH_TIMEOUT(ui.credentialStoreAnswered(), WAIT_MS); // else the click writes nothing there
    road.start();
    QVERIFY(submitting.waitForArrival());
    const QPointer<BuyerThread> stopped = ui.buyerThread;
    road.end();

    bool countedInsideClick = false;
    credentials.beforeNextWrite([&] {
        submitting.open();
        countedInsideClick = QTest::qWaitFor(
            [&] { return ui.session.ordersSubmitted() == 1 && stopped && stopped->isFinished(); }, WAIT_MS);
    });
    road.start();
    QVERIFY(countedInsideClick);
    QVERIFY(ui.buyerThread && ui.buyerThread != stopped);
    QVERIFY(!ui.startButton->isEnabled());

    QVERIFY(road.waitForStatus(newText));
    QVERIFY(road.waitForPurchaseEnd());
    QCOMPARE(ui.statusText(), newText);
    QVERIFY(ui.recordView->toPlainText().contains(stoppedText));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("trade.jd.com", FakeShopCart::SUBMIT_PATH).size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
    QCOMPARE(road.buttons(), Buttons::StartOnly); // back to Ready
}

// End and Start once the stopped purchase has placed its order, before its
// pass has ended: the new purchase, started while that pass ran, places none.
void TestTrovixControl::stoppedPassStillEndingAtStartPlacesTheOnlyOrder()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    road.start();
    BuyerThread* stopped = ui.buyerThread;
    Gate placed;
    QObject::connect(
        stopped, &BuyerThread::infoSignal, stopped,
        [&placed](const QString& text) {
            if (text == BuyerThread::ORDER_PLACED)
                placed.arriveAndWait(); // on the worker, inside its pass
        },
        Qt::DirectConnection);
    const auto release = qScopeGuard([&placed] { placed.open(); });
    road.itemPage.open();
    QVERIFY(placed.waitForArrival());
    QCOMPARE(ui.session.ordersSubmitted(), 1);
    road.end();
    road.start();
    QVERIFY(ui.buyerThread != stopped);
    placed.open();

    QVERIFY(road.waitForStatus(BuyerThread::ALREADY_ORDERED));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
    QCOMPARE(road.buttons(), Buttons::StartOnly);
}

// A stopped purchase whose stock query stalls keeps its pass: Start returns
// at once, the new purchase sends nothing while that pass runs, and End on it
// returns the window to Ready without waiting either.
void TestTrovixControl::stalledStoppedPassHoldsBackNoClick()
{
    Road road;
    road.restoreLogin();
    Gate stalled;
    std::atomic<int> queries{0};
    road.shop.route("GET", "c0.3.cn", "/stock", [&](const ShopRequest& request) {
        if (++queries == 1)
            stalled.arriveAndWait();
        const std::string callback = request.queryValue("callback").value_or("");
        return ShopResponse::text(FakeShopItem::stockReply(callback, 1, 34), "text/html;charset=utf-8");
    });
    const auto release = qScopeGuard([&stalled] { stalled.open(); });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(stalled.waitForArrival());
    const QPointer<BuyerThread> stopped = ui.buyerThread;
    road.end();
    road.start();
    QVERIFY(ui.buyerThread != stopped);
    QVERIFY(ui.endButton->isEnabled());
    road.end();
    QCOMPARE(road.buttons(), Buttons::StartOnly);

    stalled.open();
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(!stopped, WAIT_MS); // ended, and handed over
    QVERIFY(road.waitForStatusEndingWith(QStringLiteral("已取消下单")));
    QCOMPARE(queries.load(), 1); // the new purchase stopped before its first pass
    QVERIFY(road.cart().orders().empty());
}

void TestTrovixControl::orderWithoutReplyIsNotSubmittedAgain_data()
{
    QTest::addColumn<WireFault>("lost");
    QTest::newRow("closed after placing the order") << WireFault::CloseWithoutReply;
    QTest::newRow("reset after placing the order") << WireFault::ResetWithoutReply;
}

// The shop placed the order, and the connection ended before its reply: sent
// again, the submission would order twice, or be refused for an empty cart.
void TestTrovixControl::orderWithoutReplyIsNotSubmittedAgain()
{
    QFETCH(WireFault, lost);
    FakeNotificationService notifications;
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, lost);
    TrovixUI& ui = road.openWindow();
    road.start();

    QVERIFY(road.waitForStatus(BuyerThread::ORDER_OUTCOME_UNKNOWN));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("trade.jd.com", FakeShopCart::SUBMIT_PATH).size(), size_t(1));
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(1));
    QVERIFY(road.clock.sleeps().empty());
    QCOMPARE(road.buttons(), Buttons::EndOnly); // as after an order: End before the next Start
    if (DBUS_UNDER_TSAN)
        return;
    QVERIFY(notifications.flush());
    QCOMPARE(notifications.notifications().size(), 1);
    const FakeNotificationService::Notification shown = notifications.notifications().front();
    QCOMPARE(shown.summary, QStringLiteral("订单可能已经提交"));
    QVERIFY(shown.body.contains(QStringLiteral("请在京东App的订单列表中查看")));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(2));
}

// End pressed while the login's last poll brings the ticket: the purchase that
// "成功" starts shows as under way, so End can still stop it.
void TestTrovixControl::loginStoppedAfterItsTicketShowsThePurchaseUnderWay()
{
    Road road;
    road.login().confirmAfter(0);
    Gate firstPoll;
    road.login().onPoll([&](int poll) {
        if (poll == 1)
            firstPoll.arriveAndWait();
    });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(firstPoll.waitForArrival());
    road.end();
    QVERIFY(ui.startButton->isEnabled());
    firstPoll.open();

    QVERIFY(road.waitForPurchase());
    QCOMPARE(road.buttons(), Buttons::EndOnly);
    road.end();
    QVERIFY(ui.buyerThread->isPaused());
}

void TestTrovixControl::closingWithWorkUnderWayAsksFirst_data()
{
    QTest::addColumn<bool>("login");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closed");
    QTest::newRow("polling, keep it running") << false << QStringLiteral("继续运行") << false;
    QTest::newRow("polling, quit") << false << QStringLiteral("退出") << true;
    QTest::newRow("logging in, keep it running") << true << QStringLiteral("继续运行") << false;
}

void TestTrovixControl::closingWithWorkUnderWayAsksFirst()
{
    QFETCH(bool, login);
    QFETCH(QString, answer);
    QFETCH(bool, closed);
    Road road;
    if (!login)
        road.restoreLogin();
    Gate waiting;
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            waiting.arriveAndWait();
    });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(waiting.waitForArrival());

    QuestionAnswerer answerer(answer);
    QCOMPARE(ui.close(), closed);
    QVERIFY(answerer.question.contains(QStringLiteral("确定要退出吗")));
    QCOMPARE(ui.isVisible(), !closed);
    QThread* worker = login ? static_cast<QThread*>(ui.ticketThread) : ui.buyerThread;
    QVERIFY(worker->isRunning());
    waiting.open();
    if (!closed && !login)
        QTRY_VERIFY_WITH_TIMEOUT(road.shop.requestsTo("c0.3.cn", "/stock").size() >= 2, WAIT_MS);
}

// Closed while the order is being submitted: the window waits for the shop's
// answer, announces the order, then goes.
void TestTrovixControl::closingDuringAnOrderAttemptWaitsForItsOutcome()
{
    FakeNotificationService notifications;
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    Gate submitting;
    road.cart().onSubmission([&] { submitting.arriveAndWait(); });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(submitting.waitForArrival());

    QuestionAnswerer answerer(QStringLiteral("退出"));
    QVERIFY(!ui.close());
    QCOMPARE(road.state(), WindowState(Buttons::Neither, QStringLiteral("正在等待下单结果…")));
    QVERIFY(ui.isVisible());
    submitting.open();

    QTRY_VERIFY_WITH_TIMEOUT(!ui.isVisible(), WAIT_MS);
    QCOMPARE(ui.statusText(), QStringLiteral("下单成功"));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    if (DBUS_UNDER_TSAN)
        return;
    QVERIFY(notifications.flush());
    QCOMPARE(notifications.notifications().size(), 1);
    QCOMPARE(notifications.notifications().front().summary, QStringLiteral("下单成功"));
}

void TestTrovixControl::placedOrderIsAnnounced()
{
    if (DBUS_UNDER_TSAN)
        QSKIP("needs Qt's D-Bus thread");
    FakeNotificationService notifications;
    QVERIFY(notifications.isRegistered());
    Road road;
    road.login().confirmAfter(3);
    road.cart().requireInvoiceSwitch();
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 4)
            road.item().setStock(1, 33);
    });
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(road.waitForPurchase());
    QWidget elsewhere;
    QVERIFY(lookElsewhere(elsewhere));
    road.recordPurchase();

    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("下单成功"), WAIT_MS);
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QVERIFY(notifications.flush());
    QCOMPARE(notifications.notifications().size(), 1); // the login's "成功" and the other texts are quiet
    const FakeNotificationService::Notification shown = notifications.notifications().front();
    QCOMPARE(shown.appName, QStringLiteral("Trovix"));
    QCOMPARE(shown.summary, QStringLiteral("下单成功"));
    QCOMPARE(shown.body, QStringLiteral("商品SKU 100012043978，数量 2，已于 2026-12-16 10:00:15 下单。"
                                        "请尽快在京东App中付款。"));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(2));
    QCOMPARE(shown.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("complete"));
    QCOMPARE(QApplication::activeWindow(), &ui);
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("下单成功"));
    QCOMPARE(road.buttons(), Buttons::EndOnly);
}

void TestTrovixControl::expiredQrCodeIsAnnounced()
{
    if (DBUS_UNDER_TSAN)
        QSKIP("needs Qt's D-Bus thread");
    FakeNotificationService notifications;
    QVERIFY(notifications.isRegistered());
    Road road; // the code is never scanned
    TrovixUI& ui = road.openWindow();
    road.start();
    QWidget elsewhere;
    QVERIFY(lookElsewhere(elsewhere));

    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("二维码过期，请重新获取扫描"), WAIT_MS);
    QVERIFY(notifications.flush());
    QCOMPARE(notifications.notifications().size(), 1);
    const FakeNotificationService::Notification shown = notifications.notifications().front();
    QCOMPARE(shown.summary, QStringLiteral("二维码过期，请重新获取扫描"));
    QCOMPARE(shown.body, QStringLiteral("二维码已于 2026-12-16 10:02:50 过期，尚未登录。"
                                        "请点击“开始”获取新的二维码，再用京东App扫码。"));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(1));
    QCOMPARE(QApplication::activeWindow(), &elsewhere); // not raised: told, not pushed forward
    QVERIFY(ui.startButton->isEnabled());

    notifications.invokeAction(shown.id, QStringLiteral("default"));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &ui, WAIT_MS);
}

void TestTrovixControl::expiredLoginIsNamedOncePerPurchase_data()
{
    QTest::addColumn<LoginExpiry>("expire");
    const auto loginPageRedirect = ShopResponse::redirect(
        "https://passport.jd.com/new/login.aspx?ReturnUrl=https%3A%2F%2Ftrade.jd.com%2F");
    QTest::newRow("cart: redirect to the login page")
        << LoginExpiry([](FakeShopCart& cart) { cart.expireLogins(FakeShopCart::LoginAnswer::Redirect); });
    QTest::newRow("cart: the login page in the reply's place")
        << LoginExpiry([](FakeShopCart& cart) { cart.expireLogins(FakeShopCart::LoginAnswer::Page); });
    QTest::newRow("submission: redirect to the login page") << LoginExpiry([=](FakeShopCart& cart) {
        for (int pass = 0; pass < 3; ++pass)
            cart.answerNext(FakeShopCart::SUBMIT_PATH, loginPageRedirect);
    });
    // No checkout page read yet in this run: no attempt can be submitted.
    QTest::newRow("checkout page: the login page in the reply's place") << LoginExpiry(
        [](FakeShopCart& cart) {
            for (int pass = 0; pass < 3; ++pass)
                cart.answerNext(FakeShopCart::CHECKOUT_PATH, ShopResponse::html(FakeShopCart::loginPage()));
        });
}

// Every in-stock pass meets the login page while polling goes on; the status
// line names the expired login each time, the desktop is told once, and the
// next Start logs in by QR code again and buys.
void TestTrovixControl::expiredLoginIsNamedOncePerPurchase()
{
    QFETCH(LoginExpiry, expire);
    std::unique_ptr<FakeNotificationService> notifications;
    if (!DBUS_UNDER_TSAN) {
        notifications = std::make_unique<FakeNotificationService>();
        QVERIFY(notifications->isRegistered());
    }
    const QString expired = QStringLiteral("登录已失效，请点击结束后重新扫码登录");
    Gate thirdPass;
    std::atomic<int> passes{0};
    Road road;
    const auto release = qScopeGuard([&] { thirdPass.open(); }); // a failed check must not leave it held
    road.restoreLogin();
    road.item().setStock(1, 33);
    expire(road.cart());
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 4 && ++passes == 3)
            thirdPass.arriveAndWait();
    });
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    road.start();
    road.recordPurchase();
    QVERIFY(thirdPass.waitForArrival());
    QTRY_COMPARE_WITH_TIMEOUT(road.purchaseTexts.size(), 7, WAIT_MS);

    const QString inStock = QStringLiteral("100012043978 满足下单条件，开始执行");
    QCOMPARE(road.purchaseTexts, QStringList({QStringLiteral("定时中，将于 2026-12-16 10:00:00 开始执行"),
                                              inStock, expired, inStock, expired, inStock, expired}));
    QCOMPARE(ui.statusText(), expired);
    QVERIFY(road.cart().orders().empty());
    QVERIFY(!ui.session.isLogin);
    QVERIFY(ui.endButton->isEnabled()); // the purchase polls on until stopped
    if (notifications) {
        QVERIFY(notifications->flush());
        QCOMPARE(notifications->notifications().size(), 1);
        const FakeNotificationService::Notification shown = notifications->notifications().front();
        QCOMPARE(shown.summary, QStringLiteral("京东登录已失效"));
        QVERIFY2(shown.body.contains(QStringLiteral("重新扫码登录")), qPrintable(shown.body));
        QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(1));
    }

    road.end();
    thirdPass.open();
    QVERIFY(road.waitForStatusEndingWith(QStringLiteral("已取消下单")));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));

    // A new login: the shop hands out a login it accepts, and the purchase buys.
    road.login().confirmAfter(1);
    road.start();
    QVERIFY(ui.qrLabel->isVisible());
    QCOMPARE(ui.statusText(), SCAN_PROMPT);
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QVERIFY(ui.session.isLogin);
    if (notifications) {
        QVERIFY(notifications->flush());
        QCOMPARE(notifications->notifications().size(), 2); // and the order's own
        QCOMPARE(notifications->notifications().last().summary, QStringLiteral("下单成功"));
    }
}

void TestTrovixControl::refusedAttemptsReasonsReachTheRecord_data()
{
    QTest::addColumn<QStringList>("replies"); // the shop's answer to each of the three submissions
    QTest::addColumn<QStringList>("reasons"); // what the record says of each
    QTest::newRow("the shop's own messages")
        << QStringList{QStringLiteral(R"({"success":false,"resultCode":60017,"message":"很遗憾没有抢到"})"),
                       QStringLiteral(
                           R"({"success":false,"resultCode":600158,"message":"活动太火爆，请稍后再试"})"),
                       QStringLiteral(R"({"success":false,"message":"商品已下柜"})")}
        << QStringList{QStringLiteral("京东回复：很遗憾没有抢到（resultCode 60017）"),
                       QStringLiteral("京东回复：活动太火爆，请稍后再试（resultCode 600158）"),
                       QStringLiteral("京东回复：商品已下柜")};
    QTest::newRow("a message that echoes the password and the login")
        << QStringList{QStringLiteral(R"({"success":false,"message":"支付密码 pay-secret-4711 错误"})"),
                       QStringLiteral(
                           R"({"success":false,"message":"参数 u3pu3au3yu3-u3su3eu3cu3ru3eu3tu3-u34u37u31u31"})"),
                       QStringLiteral(R"({"success":false,"message":"thor=FAKE-THOR-LOGIN 无效"})")}
        << QStringList{QStringLiteral("京东回复：支付密码 *** 错误"), QStringLiteral("京东回复：参数 ***"),
                       QStringLiteral("京东回复：thor=*** 无效")};
    QTest::newRow("no reason, not JSON, an array")
        << QStringList{QStringLiteral(R"({"success":false})"),
                       QStringLiteral("<html><body>系统繁忙</body></html>"), QStringLiteral("[]")}
        << QStringList{QStringLiteral("京东没有说明原因"), QStringLiteral("京东的回复不是 JSON"),
                       QStringLiteral("京东的回复不是 JSON 对象")};
}

// The status line keeps the last text only; the record keeps the shop's reason
// for each refused attempt, and never a secret the shop echoed.
void TestTrovixControl::refusedAttemptsReasonsReachTheRecord()
{
    QFETCH(QStringList, replies);
    QFETCH(QStringList, reasons);
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    std::vector<std::string> refusals;
    for (const QString& reply : replies)
        refusals.push_back(reply.toStdString());
    road.cart().refuseSubmissions(refusals);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.passwordEdit->setText(QStringLiteral("pay-secret-4711"));
    road.start();
    road.recordPurchase();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功"))); // at the next pass
    QVERIFY(road.waitForPurchaseEnd());

    QStringList recorded;
    for (const QString& line : ui.runRecord->lines())
        if (line.contains(QStringLiteral("次提交订单未成功")))
            recorded << line.mid(QStringLiteral("2026-12-16 10:00:00  ").size());
    QStringList expected;
    for (int attempt = 0; attempt < reasons.size(); ++attempt)
        expected << QStringLiteral("第 %1 次提交订单未成功：%2").arg(attempt + 1).arg(reasons[attempt]);
    QCOMPARE(recorded, expected);
    QVERIFY(!road.purchaseTexts.join(u'\n').contains(QStringLiteral("提交订单未成功"))); // the record's alone
    QCOMPARE(road.cart().orders().size(), size_t(1));

    const QByteArray log = road.dir.read(QStringLiteral("trovix.log"));
    QCOMPARE(QString::fromUtf8(log), ui.runRecord->lines().join(u'\n') + u'\n');
    for (const QByteArray& secret :
         {QByteArray("pay-secret-4711"), QByteArray("u3pu3au3y"), QByteArray("FAKE-THOR-LOGIN")})
        QVERIFY2(!log.contains(secret), secret.constData());
}

void TestTrovixControl::echoedSecretsLeaveNoTrace_data()
{
    QTest::addColumn<ShopEcho>("echo");
    QTest::addColumn<QString>("recorded"); // how the record's line of the echoing reply starts
    QTest::newRow("a malformed cart reply") << ShopEcho([](FakeShopCart& cart, const std::string& echo) {
        cart.answerNext(
            "pcCart_jc_cartUnCheckAll",
            ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":null},"echo":)" + echo + "}"));
    }) << QStringLiteral("购物车回复不是有效的 JSON");
    QTest::newRow("a refused submission's message")
        << ShopEcho([](FakeShopCart& cart, const std::string& echo) {
               cart.refuseSubmissions({R"({"success":false,"message":")" + echo + R"("})"});
           })
        << QStringLiteral("第 1 次提交订单未成功：京东回复：***");
}

// A shop that echoes the password and the login cookie: nothing of them
// leaves the window, and the purchase goes on to its order.
void TestTrovixControl::echoedSecretsLeaveNoTrace()
{
    QFETCH(ShopEcho, echo);
    QFETCH(QString, recorded);
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    echo(road.cart(), ECHO);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.passwordEdit->setText(ECHOED_PASSWORD);
    road.start();
    road.recordPurchase();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QVERIFY(road.waitForPurchaseEnd());
    const auto orders = road.cart().orders();
    QVERIFY(orders.size() == 1 && orders[0].payPassword == ECHOED_PASSWORD.toStdString());

    const QStringList lines = ui.runRecord->lines();
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&recorded](const QString& line) { return line.mid(21).startsWith(recorded); }),
             qPrintable(recorded));
    for (const auto& [where, text] : outwardTexts(ui, road.dir))
        for (const QString& part : ECHOED_PARTS)
            QVERIFY2(!text.contains(part), where);
}

// A worker's text that quotes the secrets, as a reader that quoted its reply
// would, is masked on its way out of the window, the whole of a long text
// that Ctrl+C copies included.
void TestTrovixControl::workerTextQuotingTheSecretsLeavesNoTrace()
{
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    ui.passwordEdit->setText(ECHOED_PASSWORD);
    road.start();
    road.recordPurchase();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));

    const QString echo = QString::fromStdString(ECHO);
    // More lines than the status line shows: it is cut, and Ctrl+C copies it whole.
    const QString quoted = QStringLiteral("京东回复：%1\n%1\n%1\n%1").arg(echo);
    emit ui.buyerThread->recordSignal(quoted);
    emit ui.buyerThread->infoSignal(quoted);
    QVERIFY(road.waitForStatusStartingWith(QStringLiteral("京东回复：")));
    QVERIFY(!ui.infoLabel->toolTip().isEmpty()); // cut
    const auto texts = outwardTexts(ui, road.dir);
    for (const auto& [where, text] : texts)
        for (const QString& part : ECHOED_PARTS)
            QVERIFY2(!text.contains(part), where);
    const QString copied = texts[4].second;
    QCOMPARE(copied.count(QStringLiteral("京东回复：")), 1);
    QCOMPARE(copied.count(u'\n'), 3);
}

void TestTrovixControl::keyringThatAnswersLateFillsThePassword_data()
{
    QTest::addColumn<QString>("typed");   // in the password field before the store answers
    QTest::addColumn<bool>("startFirst"); // Start before the store answers
    QTest::addColumn<QString>("field");   // the field once it has answered
    QTest::addColumn<QString>("entry");   // the store's entry in the end
    QTest::addColumn<bool>("notice");     // Start says the store has not answered
    const QString stored = QStringLiteral("stored-7788");
    const QString typed = QStringLiteral("typed-1234");
    QTest::newRow("nothing typed") << QString() << false << stored << stored << false;
    QTest::newRow("typed before the answer") << typed << false << typed << stored << false;
    QTest::newRow("Start with the field empty") << QString() << true << stored << stored << true;
    QTest::newRow("typed, then Start") << typed << true << typed << typed << false;
}

// A locked keyring answers when its unlock prompt does, here 10 s of the
// test's clock after the window asked: nothing gives up on it meanwhile, the
// field fills when it answers (a password typed meanwhile stays), an entry not
// yet read survives a Start, and a Start with the field still empty says why.
void TestTrovixControl::keyringThatAnswersLateFillsThePassword()
{
    QFETCH(QString, typed);
    QFETCH(bool, startFirst);
    QFETCH(QString, field);
    QFETCH(QString, entry);
    QFETCH(bool, notice);
    const QString silent = QStringLiteral("系统的密码存储还没有回应（可能在等待解锁），支付密码为空："
                                          "用虚拟资产支付的订单会被拒绝，请解锁密码存储或直接填写支付密码");
    KeychainCredentialStore keyring;
    keyring.write(QStringLiteral("stored-7788"));
    Gate firstSleep;
    Road road;
    const auto release = qScopeGuard([&] { firstSleep.open(); });
    road.restoreLogin();
    std::atomic<bool> slept{false};
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 4 && !slept.exchange(true))
            firstSleep.arriveAndWait();
    });
    SlowCredentialStore slow(keyring, road.clock, 10);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow(&slow);
    QCOMPARE(ui.passwordEdit->text(), QString());

    const int looked = slow.looks();
    road.clock.advance(3);
    // The prompt is answered only at 10 s: the store looks at the clock moved on, and holds on.
    QVERIFY(QTest::qWaitFor([&] { return slow.looks() > looked; }, WAIT_MS));
    QVERIFY(!slow.answered());
    QVERIFY(!ui.credentialStoreAnswered());
    QVERIFY(keyring.remembers());
    if (!typed.isEmpty())
        QTest::keyClicks(ui.passwordEdit, typed);
    if (startFirst) {
        road.start();
        QCOMPARE(ui.statusText().endsWith(silent), notice);
        road.recordPurchase();
        QVERIFY(firstSleep.waitForArrival()); // after its first pass: the clock reads 10:00:07
        QTRY_COMPARE_WITH_TIMEOUT(road.purchaseTexts.size(), 2, WAIT_MS);
        QVERIFY(road.waitForStatusStartingWith(road.purchaseTexts[1]));
        QCOMPARE(ui.statusText().endsWith(silent), notice);
    }

    road.clock.advance(7);
    QTRY_VERIFY_WITH_TIMEOUT(ui.credentialStoreAnswered(), WAIT_MS);
    QCOMPARE(ui.passwordEdit->text(), field);
    QCOMPARE(ui.session.passwordCopy(), std::optional<std::string>(field.toStdString()));
    QVERIFY(!ui.statusText().contains(QStringLiteral("无法使用系统的密码存储")));
    if (startFirst) {
        road.end();
        firstSleep.open();
        QVERIFY(road.waitForStatusStartingWith(QStringLiteral("10:00:14 已取消下单")));
        QVERIFY2(!ui.statusText().contains(silent), qPrintable(ui.statusText()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(KeychainCredentialStore().read(), std::optional<QString>(entry), WAIT_MS);
    const QByteArray log = road.dir.read(QStringLiteral("trovix.log"));
    QVERIFY(!log.contains("stored-7788"));
    QVERIFY(!log.contains("typed-1234"));
}

void TestTrovixControl::withoutNotificationServiceThePurchaseIsUnchanged_data()
{
    QTest::addColumn<bool>("serviceThatNeverAnswers");
    QTest::newRow("no service on the bus") << false;
    QTest::newRow("a service that never answers") << true;
}

void TestTrovixControl::withoutNotificationServiceThePurchaseIsUnchanged()
{
    QFETCH(bool, serviceThatNeverAnswers);
    if (serviceThatNeverAnswers && DBUS_UNDER_TSAN)
        QSKIP("needs Qt's D-Bus thread"); // and without it, the window has no bus at all
    std::unique_ptr<FakeNotificationService> notifications;
    if (serviceThatNeverAnswers) {
        notifications = std::make_unique<FakeNotificationService>(FakeNotificationService::Mode::Silent);
        QVERIFY(notifications->isRegistered());
    }
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();

    QElapsedTimer purchase;
    purchase.start();
    road.start();
    road.recordPurchase();
    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("下单成功"), WAIT_MS);
    // A window that waited for the service's answer would wait for D-Bus's time-out (25 s).
    QVERIFY2(purchase.elapsed() < WAIT_MS, qPrintable(QString::number(purchase.elapsed())));
    QVERIFY(road.waitForPurchaseEnd());
    QCOMPARE(road.purchaseTexts.last(), QStringLiteral("下单成功"));
    QCOMPARE(ui.infoLabel->text(), QStringLiteral("下单成功"));
    QVERIFY(ui.endButton->isEnabled());
    QCOMPARE(road.cart().orders().size(), size_t(1));
    if (serviceThatNeverAnswers)
        QTRY_COMPARE_WITH_TIMEOUT(notifications->notifications().size(), 1, WAIT_MS);

    QElapsedTimer closing;
    closing.start();
    road.ui().close();
    road.closeWindow();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
}

void TestTrovixControl::endSaysAtOnceWhatWasStopped_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<int>("startIn");     // seconds from now to the start time
    QTest::addColumn<bool>("refuseOnce"); // the shop refuses the first submission
    QTest::addColumn<QString>("before");  // how the status line begins when End is pressed
    QTest::addColumn<QString>("said");    // the status line at once after End
    QTest::addColumn<QString>("last");    // once the stopped worker has ended
    const QString cancelled = QStringLiteral("10:00:00 已取消下单");
    QTest::newRow("during the QR login")
        << false << 0 << false << SCAN_PROMPT << QStringLiteral("已取消登录") << QStringLiteral("已取消登录");
    QTest::newRow("waiting for the start time")
        << true << 2 << false << QStringLiteral("定时中，将于 2026-12-16 10:00:02 开始执行") << cancelled
        << cancelled;
    // The fake clock stands at the pause's end while the pause is held.
    QTest::newRow("between two stock queries")
        << true << 0 << false << QStringLiteral("10:00:00 不满足下单条件，4s后进行下一次查询")
        << QStringLiteral("10:00:04 已取消下单") << QStringLiteral("10:00:04 已取消下单");
    // The attempt in flight may still place the order: its outcome is shown.
    QTest::newRow("between two order attempts")
        << true << 0 << true << QStringLiteral("100012043978 满足下单条件，开始执行")
        << QStringLiteral("已结束：正在提交的订单有了结果就停止，不再查询库存") << BuyerThread::ORDER_PLACED;
}

// End says what it stopped on the status line and in the record at once; no
// text of the stopped run says otherwise after it (a wait, a next query, a QR code).
void TestTrovixControl::endSaysAtOnceWhatWasStopped()
{
    QFETCH(bool, loggedIn);
    QFETCH(int, startIn);
    QFETCH(bool, refuseOnce);
    QFETCH(QString, before);
    QFETCH(QString, said);
    QFETCH(QString, last);
    Road road;
    Gate held;
    if (loggedIn) {
        road.restoreLogin();
        road.clock.onSleep([&](int index, double) {
            if (index == 0)
                held.arriveAndWait();
        });
    } else {
        road.login().onPoll([&](int poll) {
            if (poll == 1)
                held.arriveAndWait();
        });
    }
    if (refuseOnce) {
        road.item().setStock(1, 33);
        road.cart().refuseSubmissions({refusalJson(60017)});
    }
    const auto release = qScopeGuard([&] { held.open(); });
    TrovixUI& ui = road.openWindow();
    ui.buyTimeEdit->setDateTime(road.clock.now().addSecs(startIn));
    road.start();
    QVERIFY(held.waitForArrival());
    QVERIFY(road.waitForStatusStartingWith(before));

    road.end();
    QCOMPARE(ui.statusText(), said);
    QVERIFY(ui.runRecord->lines().last().endsWith(QStringLiteral("  ") + said));
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(ui.startButton->isEnabled());
    QCOMPARE(ui.windowTitle(), QStringLiteral("Trovix"));

    held.open();
    if (loggedIn) {
        QVERIFY(road.waitForStatus(last));
        QVERIFY(ui.buyerThread->wait(WAIT_MS));
    } else {
        QVERIFY(ui.ticketThread->wait(WAIT_MS));
    }
    QCoreApplication::processEvents();
    QCOMPARE(ui.statusText(), last);
    QVERIFY(!ui.qrLabel->isVisible());
}

void TestTrovixControl::refusedAttemptAndPauseShowOnTheStatusLine_data()
{
    QTest::addColumn<int>("attempt");  // the picture is taken in the pause after it
    QTest::addColumn<QString>("line"); // under the purchase's own text
    QTest::newRow("after the first")
        << 1
        << QStringLiteral(
               "第 1 次提交订单未成功，5s后再次提交：京东回复：很遗憾没有抢到（resultCode 60017）");
    QTest::newRow("after the second")
        << 2
        << QStringLiteral(
               "第 2 次提交订单未成功，5s后再次提交：京东回复：活动太火爆，请稍后再试（resultCode 600158）");
    QTest::newRow("after the last, before the next query")
        << 3 << QStringLiteral("第 3 次提交订单未成功，4s后进行下一次查询：京东回复：商品已下柜");
}

// The status line says what the purchase waits for between attempts; the
// record keeps its one line per attempt, as before.
void TestTrovixControl::refusedAttemptAndPauseShowOnTheStatusLine()
{
    QFETCH(int, attempt);
    QFETCH(QString, line);
    Road road;
    road.restoreLogin();
    road.item().setStock(1, 33);
    road.cart().refuseSubmissions(
        {R"({"success":false,"resultCode":60017,"message":"很遗憾没有抢到"})",
         R"({"success":false,"resultCode":600158,"message":"活动太火爆，请稍后再试"})",
         R"({"success":false,"message":"商品已下柜"})"});
    Gate paused;
    road.clock.onSleep([&](int index, double) {
        if (index == attempt - 1)
            paused.arriveAndWait();
    });
    const auto release = qScopeGuard([&] { paused.open(); });
    TrovixUI& ui = road.openWindow();
    road.start();
    QVERIFY(paused.waitForArrival());
    QVERIFY(road.waitForStatus(QStringLiteral("100012043978 满足下单条件，开始执行\n") + line));
    QVERIFY(!ui.runRecord->lines().join(u'\n').contains(line));

    paused.open();
    QVERIFY(road.waitForStatus(BuyerThread::ORDER_PLACED)); // and no attempt left over
    QCOMPARE(road.cart().orders().size(), size_t(1));
}

void TestTrovixControl::fieldThatCannotBeRightIsNamedAtStart_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("area");
    QTest::addColumn<QString>("expected"); // the status line
    QTest::addColumn<QString>("savedSku"); // in the field and the settings file
    QTest::addColumn<QString>("savedArea");
    const QString skuProblem = QStringLiteral("商品SKU只能由数字组成：商品页地址中的数字，例如 100012043978");
    const QString areaProblem = QStringLiteral("地区ID应是以下划线相连的数字，例如 1_72_2799_0");
    const QString area = QStringLiteral("1_72_2799_0");
    const QString sku = QString::fromStdString(SKU);
    QTest::newRow("a letter in the SKU")
        << QStringLiteral("10001204397a") << area << skuProblem << QStringLiteral("10001204397a") << area;
    QTest::newRow("a SKU with a space inside")
        << QStringLiteral("1000120 43978") << area << skuProblem << QStringLiteral("1000120 43978") << area;
    QTest::newRow("an area ID with hyphens")
        << sku << QStringLiteral("1-72-2799") << areaProblem << sku << QStringLiteral("1-72-2799");
    QTest::newRow("an area ID ending in an underscore")
        << sku << QStringLiteral("1_72_") << areaProblem << sku << QStringLiteral("1_72_");
    QTest::newRow("an area ID of one number")
        << sku << QStringLiteral("1") << areaProblem << sku << QStringLiteral("1");
    QTest::newRow("full-width digits and underscores")
        << QStringLiteral("１０００１２０４３９７８") << QStringLiteral("１＿７２＿２７９９＿０")
        << BuyerThread::ORDER_PLACED << sku << area;
}

// Refused before the QR login and before the shop is asked: the user would
// scan for a purchase that cannot run. What was typed is kept all the same.
void TestTrovixControl::fieldThatCannotBeRightIsNamedAtStart()
{
    QFETCH(QString, sku);
    QFETCH(QString, area);
    QFETCH(QString, expected);
    QFETCH(QString, savedSku);
    QFETCH(QString, savedArea);
    const bool buys = expected == BuyerThread::ORDER_PLACED;
    Road road;
    road.login().confirmAfter(0);
    road.item().setStock(1, 33);
    TrovixUI& ui = road.openWindow();
    ui.skuEdit->setText(sku);
    ui.areaEdit->setText(area);
    road.start();
    QVERIFY(road.waitForStatus(expected));
    QCOMPARE(ui.startButton->isEnabled(), !buys);
    QCOMPARE(ui.skuEdit->text(), savedSku);
    QCOMPARE(ui.areaEdit->text(), savedArea);
    QCOMPARE(ui.skuEdit->findChild<FieldCheck*>()->marked(), expected.startsWith(QStringLiteral("商品SKU")));
    QCOMPARE(ui.areaEdit->findChild<FieldCheck*>()->marked(), expected.startsWith(QStringLiteral("地区ID")));
    const auto saved =
        nlohmann::ordered_json::parse(road.dir.read(QStringLiteral("config.json")).toStdString());
    QCOMPARE(QString::fromStdString(saved["skuId"].get<std::string>()), savedSku);
    QCOMPARE(QString::fromStdString(saved["areaId"].get<std::string>()), savedArea);
    QCOMPARE(road.cart().orders().size(), size_t(buys ? 1 : 0));
    if (!buys)
        QVERIFY(road.shop.requests().empty());
}

void TestTrovixControl::formIsKeptWhateverFollowsStart_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<bool>("qrFails");
    QTest::addColumn<int>("daysAhead");
    QTest::addColumn<QString>("status"); // what the click ends with
    QTest::newRow("the QR code cannot be fetched (no network)")
        << QStringLiteral("100099990000") << true << 0 << QStringLiteral("获取二维码失败，请重试：");
    QTest::newRow("a SKU that cannot be right")
        << QStringLiteral("1000999x") << false << 0 << QStringLiteral("商品SKU只能由数字组成");
    QTest::newRow("a start time far ahead, to be changed")
        << QStringLiteral("100099990000") << false << 10 << QStringLiteral("请重新设定开始时间后再开始");
}

// The form, never the password, is in the settings file after every Start:
// closing the window after a failed one loses nothing that was typed.
void TestTrovixControl::formIsKeptWhateverFollowsStart()
{
    QFETCH(QString, sku);
    QFETCH(bool, qrFails);
    QFETCH(int, daysAhead);
    QFETCH(QString, status);
    Road road;
    if (qrFails)
        road.shop.route("GET", "qr.m.jd.com", "/show", [](const ShopRequest&) {
            ShopResponse failed;
            failed.hangUp = true;
            return failed;
        });
    TrovixUI& ui = road.openWindow();
    ui.skuEdit->setText(sku);
    ui.areaEdit->setText(QStringLiteral("2_2830_51810_0"));
    ui.numSlider->setValue(5);
    ui.stockSlider->setValue(7);
    ui.passwordEdit->setText(QStringLiteral("pay-secret-4711"));
    ui.buyTimeEdit->setDateTime(road.clock.now().addDays(daysAhead).addSecs(3600));
    std::unique_ptr<QuestionAnswerer> answerer;
    if (daysAhead > 3)
        answerer = std::make_unique<QuestionAnswerer>(QStringLiteral("修改时间"));
    road.start();
    QVERIFY2(ui.statusText().startsWith(status), qPrintable(ui.statusText()));
    QVERIFY(ui.startButton->isEnabled());

    const QByteArray bytes = road.dir.read(QStringLiteral("config.json"));
    const auto saved = nlohmann::ordered_json::parse(bytes.toStdString());
    QCOMPARE(QString::fromStdString(saved["skuId"].get<std::string>()), sku);
    QCOMPARE(saved["areaId"].get<std::string>(), std::string("2_2830_51810_0"));
    QCOMPARE(saved["count"].get<int>(), 5);
    QCOMPARE(saved["stockInterval"].get<int>(), 7);
    QCOMPARE(QString::fromStdString(saved["buyTime"].get<std::string>()), ui.buyTimeEdit->text());
    QVERIFY(!saved.contains("password"));
    QVERIFY(!bytes.contains("pay-secret-4711"));
}

void TestTrovixControl::formIsReadOnlyWhileAPurchaseRuns_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("editableWhileRunning");
    QTest::newRow("SKU") << QStringLiteral("skuEdit") << int(Qt::Key_5) << false;
    QTest::newRow("area") << QStringLiteral("areaEdit") << int(Qt::Key_5) << false;
    QTest::newRow("quantity") << QStringLiteral("numSlider") << int(Qt::Key_Right) << false;
    QTest::newRow("interval") << QStringLiteral("stockSlider") << int(Qt::Key_Right) << false;
    QTest::newRow("start time") << QStringLiteral("buyTimeEdit") << int(Qt::Key_5) << false;
    // Read at each submission: a change counts for the next one.
    QTest::newRow("password") << QStringLiteral("passwordEdit") << int(Qt::Key_5) << true;
}

// A running purchase took its copy of the form: an edit would do nothing
// until the next Start. End makes the fields editable again.
void TestTrovixControl::formIsReadOnlyWhileAPurchaseRuns()
{
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(bool, editableWhileRunning);
    Road road;
    road.restoreLogin();
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    QWidget* widget = road.widget(field);
    QVERIFY2(widget, qPrintable(field));
    const auto value = [widget] {
        if (auto* slider = qobject_cast<QSlider*>(widget))
            return QString::number(slider->value());
        if (auto* time = qobject_cast<QDateTimeEdit*>(widget))
            return time->text();
        return qobject_cast<QLineEdit*>(widget)->text();
    };
    const auto edited = [&] {
        const QString was = value();
        QTest::keyClick(widget, Qt::Key(key));
        return value() != was;
    };
    const QColor base = widget->palette().color(QPalette::Base);
    road.start();
    QVERIFY(ui.buyerThread && ui.buyerThread->isRunning());
    QCOMPARE(edited(), editableWhileRunning);
    // A read-only field looks it; a slider is drawn disabled.
    QCOMPARE(widget->palette().color(QPalette::Base) == base, editableWhileRunning);

    road.end();
    QVERIFY(edited());
    QCOMPARE(widget->palette().color(QPalette::Base), base);
    road.recordPurchase();
}

void TestTrovixControl::statusLineGetsNoTextCursorFromTheButtons_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("active"); // the window is the active one when clicked
    QTest::newRow("Start with a QR login") << false << true;
    QTest::newRow("Start with a restored login") << true << true;
    QTest::newRow("Start with a restored login, the window behind another") << true << false;
}

// A clicked button takes the focus and then is disabled: the focus goes to
// the other button, not on along the tab chain to the status line.
void TestTrovixControl::statusLineGetsNoTextCursorFromTheButtons()
{
    QFETCH(bool, loggedIn);
    QFETCH(bool, active);
    Road road;
    if (loggedIn)
        road.restoreLogin();
    road.holdItemPage();
    TrovixUI& ui = road.openWindow();
    QWidget other;
    other.show();
    QWidget* front = active ? static_cast<QWidget*>(&ui) : &other;
    front->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(front));
    road.start();
    QCOMPARE(ui.focusWidget(), ui.endButton);
    road.end();
    QCOMPARE(ui.focusWidget(), ui.startButton);
    if (loggedIn)
        road.recordPurchase();
}

// Supplies main() with a QApplication and runs the class. The moc file is included below because
// the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestTrovixControl)
#include "TestTrovixControl.moc"
