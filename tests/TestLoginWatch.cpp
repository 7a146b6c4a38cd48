#include "support/FakeNotificationService.h"
#include "support/Gate.h"
#include "support/WindowRoad.h"
#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"
#include "tasks/Timer.h"
#include "ui/TrovixUI.h"

#include <QDBusConnection>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>

using Offsets = QList<int>; // seconds after 10:00:00
Q_DECLARE_METATYPE(Offsets)

namespace {

const std::string SKU = FakeShopItem::SKU;
const QDateTime T0(QDate(2026, 12, 16), QTime(10, 0, 0));
constexpr int WAIT_MS = 20000;
const char* ORDER_HOST = "order.jd.com";
const char* ORDER_LIST = "/center/list.action";
const std::string LOGIN_PAGE = "https://passport.jd.com/uc/login?ReturnUrl=https%3A%2F%2Forder.jd.com%2F";

constexpr bool DBUS_UNDER_TSAN = WindowRoad::UNDER_THREAD_SANITIZER;

QString startText(const QDateTime& start)
{
    return start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::optional<std::string> cookieOf(const ShopRequest& request, const std::string& name)
{
    const std::string cookies = "; " + request.header("Cookie").value_or("");
    const std::string key = "; " + name + "=";
    const auto at = cookies.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = at + key.size();
    return cookies.substr(start, cookies.find(';', start) - start);
}

std::string fixedLogin()
{
    const std::string line = FakeShopCart::loginCookieLine();
    return line.substr(line.rfind('\t') + 1);
}

// One test of the login as the shop saw it: when, with which login, and its answer.
struct LoginTest
{
    QDateTime at;
    std::string thor;
    int status = 0;
};

// The order list of a shop that lets the tests' fixed login expire when told
// to, and accepts every login a QR scan handed out.
class OrderList
{
public:
    OrderList(FakeShop& shop, const Clock& clock, const FakeShopLogin* login = nullptr)
        : clock_(clock), login_(login)
    {
        shop.route("GET", ORDER_HOST, ORDER_LIST, [this](const ShopRequest& request) {
            const std::string thor = cookieOf(request, "thor").value_or("");
            std::lock_guard lock(mutex_);
            bool accepted = thor == fixedLogin() && !expired_;
            if (login_) {
                const auto handedOut = login_->logins();
                accepted = accepted || std::find(handedOut.begin(), handedOut.end(), thor) != handedOut.end();
            }
            const ShopResponse response =
                accepted ? ShopResponse::html("<html><head><title>我的订单</title></head></html>")
                         : ShopResponse::redirect(LOGIN_PAGE);
            tests_.push_back({clock_.now(), thor, response.status});
            return response;
        });
    }

    void expire()
    {
        std::lock_guard lock(mutex_);
        expired_ = true;
    }

    std::vector<LoginTest> tests() const
    {
        std::lock_guard lock(mutex_);
        return tests_;
    }

    Offsets offsets() const
    {
        Offsets out;
        for (const LoginTest& test : tests())
            out << int(T0.secsTo(test.at));
        return out;
    }

    bool anyRefused() const
    {
        const auto all = tests();
        return std::any_of(all.begin(), all.end(), [](const LoginTest& t) { return t.status != 200; });
    }

private:
    const Clock& clock_;
    const FakeShopLogin* login_;
    mutable std::mutex mutex_;
    bool expired_ = false;
    std::vector<LoginTest> tests_;
};

// A shop with an item, its stock and a cart, and a logged-in session on it.
struct PurchaseRoad : ShopRoad
{
    PurchaseRoad()
        : ShopRoad({.parts = ShopRoad::Item | ShopRoad::Cart, .shopDatesFromClock = true}),
          orderList(shop, clock)
    {
        offerItem();
        item().setStock(1, 34);
        session().isLogin = true;
    }

    nlohmann::ordered_json config(const QDateTime& start, int interval = 3) const
    {
        return {{"skuId", SKU},
                {"areaId", "1_72_2799_0"},
                {"count", 1},
                {"stockInterval", interval},
                {"buyTime", startText(start).toStdString()}};
    }

    // Runs the worker until the clock reaches `until`, then ends it as End does.
    bool runUntil(BuyerThread& worker, const QDateTime& until)
    {
        clock.onSleep([this, &worker, until](int, double) {
            if (clock.now() >= until)
                worker.pause();
        });
        std::atomic<bool> ended{false};
        QObject::connect(
            &worker, &QThread::finished, &worker, [&ended] { ended.store(true, std::memory_order_release); },
            Qt::DirectConnection);
        worker.start();
        return worker.wait(WAIT_MS) && ended.load(std::memory_order_acquire);
    }

    OrderList orderList;
};

std::string trailName(const ShopRequest& request)
{
    if (request.path == ORDER_LIST)
        return "login";
    if (request.path == "/stock")
        return "stock";
    if (request.path == FakeShopCart::SUBMIT_PATH)
        return "submit";
    return "other";
}

} // namespace

class TestLoginWatch : public QObject
{
    Q_OBJECT

private slots:
    void timerLooksAgainAfterItsWatch();
    void loginIsTestedBeforeAndWhileItIsNeeded_data();
    void loginIsTestedBeforeAndWhileItIsNeeded();
    void loginTestNeverFallsInsideAPass();
    void expiredLoginIsSaidAndPollingGoesOn();
    void expiredLoginIsRenewedByAScanWhileThePurchaseWaits();
    void momentBeforeTheScanOrdersAsBefore();
};

// A watch that takes its time (a request on a slow shop) never makes the
// timer sleep past the start time: it looks at the clock again after it.
void TestLoginWatch::timerLooksAgainAfterItsWatch()
{
    FakeClock clock(T0);
    Timer timer(startText(T0.addSecs(2)), 0.5, clock);
    QList<qint64> lefts;
    timer.watchWhileWaiting([&](std::chrono::milliseconds left) {
        lefts << left.count();
        if (lefts.size() == 1)
            clock.advance(1.7);
    });
    timer.start();
    QCOMPARE(lefts, QList<qint64>{2000});
    QCOMPARE(clock.now(), T0.addSecs(2));
    QCOMPARE(clock.wakeTimes(), std::vector<QDateTime>{T0.addSecs(2)});
}

void TestLoginWatch::loginIsTestedBeforeAndWhileItIsNeeded_data()
{
    QTest::addColumn<int>("start");     // seconds after 10:00:00
    QTest::addColumn<Offsets>("tests"); // of the login, by the purchase
    Offsets threeHours{0};
    for (int minute = 10; minute <= 170; minute += 10)
        threeHours << minute * 60;
    // 90 s before the start time, then ten minutes after that test, between two passes.
    threeHours << 10800 - 90 << 10800 - 90 + 600;
    QTest::newRow("a three-hour wait") << 10800 << threeHours;
    QTest::newRow("a wait of 25 minutes") << 1500 << Offsets{0, 600, 1200, 1410, 2010};
    QTest::newRow("a wait of 100 s") << 100 << Offsets{0, 10, 610};
    // A start time at hand: the login was tested at start-up or has just been
    // made, and the first query is not to wait for a test.
    QTest::newRow("a wait of 90 s") << 90 << Offsets{600};
    QTest::newRow("a start time passed") << -60 << Offsets{600};
}

void TestLoginWatch::loginIsTestedBeforeAndWhileItIsNeeded()
{
    QFETCH(int, start);
    QFETCH(Offsets, tests);
    PurchaseRoad road;
    const QDateTime startAt = T0.addSecs(start);
    BuyerThread worker(road.session(), road.config(startAt));
    QSignalSpy expired(&worker, &BuyerThread::loginExpired);
    // Eleven minutes of polling after the start time.
    QVERIFY(road.runUntil(worker, std::max(startAt, T0).addSecs(660)));
    QCOMPARE(road.orderList.offsets(), tests);
    QCOMPARE(expired.size(), 0);
    // The polling kept its interval: a test's time comes out of the wait after a pass.
    const auto sleeps = road.clock.sleeps();
    QVERIFY(std::count(sleeps.begin(), sleeps.end(), 3.0) >= 219);
    QVERIFY(road.session().isLogin);
}

// Passes that order (each attempt refused): the stock query, the cart, three
// checkout pages and submissions with their pauses. The clock passes the ten
// minutes inside a pass; the test comes only after its last submission.
void TestLoginWatch::loginTestNeverFallsInsideAPass()
{
    PurchaseRoad road;
    road.item().setStock(1, 33);
    road.cart().refuseSubmissions(std::vector<std::string>(600, R"({"success":false,"resultCode":1})"));
    BuyerThread worker(road.session(), road.config(T0.addSecs(-60)));
    QVERIFY(road.runUntil(worker, T0.addSecs(25 * 60)));

    const auto requests = road.shop.requests();
    std::vector<std::string> trail;
    for (const ShopRequest& request : requests)
        trail.push_back(trailName(request));
    const auto logins = std::count(trail.begin(), trail.end(), "login");
    QCOMPARE(logins, 2);
    for (std::size_t i = 0; i < trail.size(); ++i) {
        if (trail[i] != "login")
            continue;
        QCOMPARE(trail.at(i - 1), std::string("submit"));             // the pass before had ended
        QVERIFY(i + 1 == trail.size() || trail.at(i + 1) == "stock"); // the next begins after it
    }
    // Each came at the end of the pass during which the ten minutes were up.
    const Offsets at = road.orderList.offsets();
    QVERIFY2(at[0] > 600 && at[0] < 600 + 13, qPrintable(QString::number(at[0])));
    QVERIFY2(at[1] - at[0] >= 600 && at[1] - at[0] < 600 + 13, qPrintable(QString::number(at[1])));
}

// A test that finds the login expired says so at once, lowers the login flag
// (Start offers a QR code), and the purchase goes on polling.
void TestLoginWatch::expiredLoginIsSaidAndPollingGoesOn()
{
    PurchaseRoad road;
    road.orderList.expire();
    BuyerThread worker(road.session(), road.config(T0.addSecs(-60)));
    QSignalSpy expired(&worker, &BuyerThread::loginExpired);
    QVERIFY(road.runUntil(worker, T0.addSecs(21 * 60)));
    QCOMPARE(road.orderList.offsets(), (Offsets{600, 1200}));
    QCOMPARE(expired.size(), 2); // each test that finds it so
    QVERIFY(!road.session().isLogin);
    QVERIFY(road.shop.requestsTo("c0.3.cn", "/stock").size() > 400);
    // The session's HTTP session and jar stay what they were: only a QR scan changes the login.
    QCOMPARE(road.session().sess->jar().value("thor"), std::optional<std::string>(fixedLogin()));
}

namespace {

// The whole shop with a QR login, a restored login it lets expire, and the
// window on a purchase three hours ahead.
struct Road : WindowRoad
{
    Road() : WindowRoad(wholeShop(), std::chrono::milliseconds(WAIT_MS)), orderList(shop, clock, &login())
    {
        offerItem();
        item().setStock(1, 33); // in stock at the start time: the first pass orders
        acceptScannedLogins();
        cart().onSubmission([this] {
            std::lock_guard lock(mutex);
            submittedAt = clock.now();
        });
        dir.write(QStringLiteral("config.json"),
                  R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 3})");
        saveLogin();
    }

    // The shop's order list and its clock hook below are asked while the window's workers run.
    ~Road() { closeWindow(); }

    // The shop lets the restored login expire at `at`; the purchase is held
    // once its watch has found that, until `held` is opened.
    void expireAt(const QDateTime& at, bool holdPurchase)
    {
        clock.onSleep([this, at, holdPurchase](int, double) {
            if (!expired.load() && clock.now() >= at) {
                expired = true;
                orderList.expire();
                cart().expireLogins();
            }
            if (holdPurchase && QThread::currentThread() == buyer.load() && orderList.anyRefused())
                held.arriveAndWait();
        });
    }

    void openWindowAndStart(const QDateTime& start)
    {
        TrovixUI& window = openWindow(
            {.credentials = &memoryStore, .buses = Buses::NoneUnderThreadSanitizer, .keepRecord = false});
        QVERIFY(window.session.isLogin);
        window.buyTimeEdit->setDateTime(start);
        WindowRoad::start();
        QVERIFY(window.buyerThread);
        buyer = window.buyerThread;
    }

    QDateTime submitted() const
    {
        std::lock_guard lock(mutex);
        return submittedAt;
    }

    FakeNotificationService notifications;
    OrderList orderList;
    std::atomic<bool> expired{false};
    std::atomic<QThread*> buyer{nullptr};
    Gate held;
    mutable std::mutex mutex;
    QDateTime submittedAt;
};

const QString LAPSE_SAID = QStringLiteral("检查登录时发现京东登录已失效");

} // namespace

void TestLoginWatch::expiredLoginIsRenewedByAScanWhileThePurchaseWaits()
{
    Road road;
    const QDateTime expiry = T0.addSecs(20 * 60 + 1); // just after the test at 20 minutes
    const QDateTime start = T0.addSecs(3 * 3600);
    road.login().confirmAfter(1);
    road.expireAt(expiry, true);
    road.openWindowAndStart(start);
    TrovixUI& ui = road.ui();

    // Found by the next test, within ten minutes, and said at once; the code
    // shows while the purchase still waits.
    QVERIFY(road.held.waitForArrival(std::chrono::milliseconds(WAIT_MS)));
    QCOMPARE(road.orderList.tests().back().status, 302);
    QCOMPARE(road.orderList.tests().back().at, T0.addSecs(30 * 60));
    QVERIFY(expiry.secsTo(road.orderList.tests().back().at) <= 10 * 60);
    QVERIFY(road.waitForQrCode(true));
    QVERIFY2(ui.statusText().startsWith(QStringLiteral("10:30:00 ") + LAPSE_SAID),
             qPrintable(ui.statusText()));
    QVERIFY(ui.buyerThread->isRunning());
    QCOMPARE(road.buttons(), Buttons::EndOnly);
    QVERIFY(road.shop.requestsTo("c0.3.cn", "/stock").empty());
    QCOMPARE(road.shop.requestsTo("qr.m.jd.com", "/show").size(), size_t(1));
    if (!DBUS_UNDER_TSAN) {
        QVERIFY(road.notifications.flush());
        QTRY_COMPARE_WITH_TIMEOUT(road.notifications.notifications().size(), 1, WAIT_MS);
        QCOMPARE(road.notifications.notifications().front().summary, QStringLiteral("京东登录已失效"));
    }

    // The scan renews the login: the flag, the cookie file, and the same purchase.
    QPointer<BuyerThread> purchase = ui.buyerThread;
    QVERIFY(road.waitForStatus(QStringLiteral("已重新登录，购买按原定的开始时间继续，用新的登录下单")));
    QVERIFY(!ui.qrLabel->isVisible());
    QVERIFY(ui.session.isLogin);
    QCOMPARE(road.login().logins(), std::vector<std::string>{"thor1"});
    const auto saved =
        CookieJar::deserialize(road.dir.read(QStringLiteral("cookies/jd.cookies")).toStdString());
    QVERIFY(saved);
    QVERIFY(std::any_of(saved->begin(), saved->end(), [](const std::string& line) {
        return line.find("\tthor\tthor1") != std::string::npos;
    }));
    QCOMPARE(ui.buyerThread, purchase.data());
    QVERIFY(road.shop.requestsTo("c0.3.cn", "/stock").empty());

    // The order is placed at the start time, with the new login.
    road.held.open();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QVERIFY(road.submitted() >= start && road.submitted() < start.addSecs(5));
    const auto submissions = road.shop.requestsTo("trade.jd.com", FakeShopCart::SUBMIT_PATH);
    QCOMPARE(submissions.size(), size_t(1));
    QCOMPARE(cookieOf(submissions.front(), "thor"), std::optional<std::string>("thor1"));
    // Every test after the scan found the new login good, the last one 90 s ahead.
    const auto tests = road.orderList.tests();
    QCOMPARE(tests.back().at, start.addSecs(-90));
    QCOMPARE(tests.back().thor, std::string("thor1"));
    QCOMPARE(tests.back().status, 200);
    if (!DBUS_UNDER_TSAN) {
        QVERIFY(road.notifications.flush());
        QTRY_COMPARE_WITH_TIMEOUT(road.notifications.notifications().size(), 2, WAIT_MS);
        QCOMPARE(road.notifications.notifications().back().summary, QStringLiteral("下单成功"));
    }
}

// The start time comes before anyone scans: the purchase orders as it always
// did with a login the shop no longer takes, and goes on polling; the code
// stays up for the scan, and the expiry is told once.
void TestLoginWatch::momentBeforeTheScanOrdersAsBefore()
{
    Road road;
    const QDateTime start = T0.addSecs(25 * 60);
    road.expireAt(T0.addSecs(20 * 60 + 1), false); // found by the test 90 s ahead
    // Nobody scans: the code's first poll waits, on the shop's side, until End.
    Gate unscanned;
    road.login().onPoll([&unscanned](int) { unscanned.arriveAndWait(); });
    const auto release = qScopeGuard([&unscanned] { unscanned.open(); });
    road.openWindowAndStart(start);
    TrovixUI& ui = road.ui();
    QVERIFY(road.waitForStatusStartingWith(QString::fromUtf8(LOGIN_EXPIRED)));
    QVERIFY(ui.qrLabel->isVisible());
    QVERIFY(ui.buyerThread->isRunning());
    QVERIFY(road.cart().orders().empty());
    const auto tests = road.orderList.tests();
    const auto firstRefused =
        std::find_if(tests.begin(), tests.end(), [](const LoginTest& t) { return t.status != 200; });
    QVERIFY(firstRefused != tests.end());
    QCOMPARE(firstRefused->at, start.addSecs(-90));
    // Polling goes on, and so do the tests, every ten minutes; it is told once.
    QTRY_VERIFY_WITH_TIMEOUT(road.orderList.tests().size() >= tests.size() + 2, WAIT_MS);
    QVERIFY(ui.qrLabel->isVisible());
    QCOMPARE(road.shop.requestsTo("qr.m.jd.com", "/show").size(), size_t(1)); // the code shown still polls
    if (!DBUS_UNDER_TSAN) {
        QVERIFY(road.notifications.flush());
        QCOMPARE(road.notifications.notifications().size(), 1);
        QCOMPARE(road.notifications.notifications().front().summary, QStringLiteral("京东登录已失效"));
    }
    road.end();
    unscanned.open();
    QVERIFY(road.waitForQrCode(false)); // the login run's end, "已取消登录"
    QVERIFY(ui.ticketThread->wait(WAIT_MS));
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QVERIFY(ui.startButton->isEnabled());
}

QTEST_MAIN(TestLoginWatch)
#include "TestLoginWatch.moc"
