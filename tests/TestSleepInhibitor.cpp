#include "support/FakeInhibitPortal.h"
#include "support/FakeLogind.h"
#include "support/Gate.h"
#include "support/QuestionAnswerer.h"
#include "support/WindowRoad.h"
#include "tasks/BuyerThread.h"
#include "ui/SleepInhibitor.h"
#include "ui/TrovixUI.h"

#include <QDBusPendingCallWatcher>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int WAIT_MS = 15000;
// An inhibitor that waited for an answer would wait for D-Bus's own time-out (25 s).
constexpr int AT_ONCE_MS = 2000;
const QString SLEEP_BLOCKED = QStringLiteral("已阻止系统休眠，直到下单结束");
const QString ORDER_PLACED = QStringLiteral("下单成功");
const std::string ITEM_PATH = "/" + std::string(FakeShopItem::SKU) + ".html";

// The tests' private bus stands in for the system bus too: the fake logind
// lives there, and the real one on this machine is never asked.
QDBusConnection privateBus()
{
    return QDBusConnection::sessionBus();
}

bool noCallPending(const QObject& inhibitor)
{
    return inhibitor.findChildren<QDBusPendingCallWatcher*>().isEmpty();
}

enum class Service
{
    None,
    Logind,
    RefusingLogindAndPortal,
    PortalOnly,
    SilentLogind,
};

// The services of one case on the private bus.
struct Desktop
{
    explicit Desktop(Service service)
    {
        if (service == Service::Logind)
            logind = std::make_unique<FakeLogind>();
        if (service == Service::SilentLogind)
            logind = std::make_unique<FakeLogind>(FakeLogind::Mode::Silent);
        if (service == Service::RefusingLogindAndPortal)
            logind = std::make_unique<FakeLogind>(FakeLogind::Mode::Refusing);
        if (service == Service::RefusingLogindAndPortal || service == Service::PortalOnly)
            portal = std::make_unique<FakeInhibitPortal>();
    }

    bool registered() const
    {
        return (!logind || logind->isRegistered()) && (!portal || portal->isRegistered());
    }

    // Locks granted by either service and not given back.
    int held() const { return (logind ? logind->heldLocks() : 0) + (portal ? portal->held() : 0); }

    std::unique_ptr<FakeLogind> logind;
    std::unique_ptr<FakeInhibitPortal> portal;
};

// A logged-in window on the fake shop, its buses the tests' private one.
struct Window : WindowRoad
{
    Window() : WindowRoad({.parts = ShopRoad::Login | ShopRoad::Item | ShopRoad::Cart, .session = false})
    {
        offerItem();
        item().setStock(1, 34);
        cart().acceptLogins([](const std::string&) { return true; });
        savePurchaseSettings();
        restoreLogin();
    }

    TrovixUI& open() { return openWindow({.credentials = &memoryStore, .buses = Buses::TestBusForBoth}); }
};

} // namespace

Q_DECLARE_METATYPE(Service)

class TestSleepInhibitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void takesALockThatKeepsTheMachineAwake_data();
    void takesALockThatKeepsTheMachineAwake();
    void releasedBeforeTheAnswerKeepsNothing_data();
    void releasedBeforeTheAnswerKeepsNothing();
    void takenTwiceAsksOnce();
    void withoutServiceNothingWaits_data();
    void withoutServiceNothingWaits();

    void windowHoldsItWhileThePurchaseWaitsAndPolls_data();
    void windowHoldsItWhileThePurchaseWaitsAndPolls();
    void withoutServiceThePurchaseIsUnchanged_data();
    void withoutServiceThePurchaseIsUnchanged();
};

void TestSleepInhibitor::initTestCase()
{
    QVERIFY2(privateBus().isConnected(), "run the test inside dbus-run-session");
    QVERIFY(privateBus().connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
}

void TestSleepInhibitor::takesALockThatKeepsTheMachineAwake_data()
{
    QTest::addColumn<Service>("service");
    QTest::newRow("logind") << Service::Logind;
    QTest::newRow("logind refuses, the portal grants") << Service::RefusingLogindAndPortal;
    QTest::newRow("only the portal") << Service::PortalOnly;
}

// Taken, held, given back, and taken again for the next purchase.
void TestSleepInhibitor::takesALockThatKeepsTheMachineAwake()
{
    QFETCH(Service, service);
    Desktop desktop(service);
    QVERIFY(desktop.registered());
    SleepInhibitor inhibitor(privateBus(), privateBus());
    QSignalSpy taken(&inhibitor, &SleepInhibitor::taken);

    inhibitor.take();
    QTRY_COMPARE_WITH_TIMEOUT(taken.size(), 1, WAIT_MS);
    QVERIFY(inhibitor.isHeld());
    QCOMPARE(desktop.held(), 1);
    if (desktop.logind) {
        const FakeLogind::Request asked = desktop.logind->requests().front();
        QCOMPARE(asked.what, QStringLiteral("sleep:idle"));
        QCOMPARE(asked.mode, QStringLiteral("block")); // a "delay" lock would not keep it awake
        QCOMPARE(asked.who, QStringLiteral("Trovix"));
        QVERIFY(!asked.why.isEmpty());
    }
    if (desktop.portal) {
        const FakeInhibitPortal::Request asked = desktop.portal->requests().front();
        QCOMPARE(asked.flags, 4u | 8u); // suspend and idle
        QVERIFY(!asked.options.value(QStringLiteral("reason")).toString().isEmpty());
    }

    inhibitor.release();
    QVERIFY(!inhibitor.isHeld());
    QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS);

    inhibitor.take();
    QTRY_COMPARE_WITH_TIMEOUT(taken.size(), 2, WAIT_MS);
    QCOMPARE(desktop.held(), 1);
}

void TestSleepInhibitor::releasedBeforeTheAnswerKeepsNothing_data()
{
    takesALockThatKeepsTheMachineAwake_data();
}

// End right after Start: the answer that comes later must not leave the
// machine awake for good.
void TestSleepInhibitor::releasedBeforeTheAnswerKeepsNothing()
{
    QFETCH(Service, service);
    Desktop desktop(service);
    QVERIFY(desktop.registered());
    SleepInhibitor inhibitor(privateBus(), privateBus());
    QSignalSpy taken(&inhibitor, &SleepInhibitor::taken);

    inhibitor.take();
    inhibitor.release();
    QTRY_VERIFY_WITH_TIMEOUT(noCallPending(inhibitor), WAIT_MS);
    if (desktop.logind)
        QVERIFY(!desktop.logind->requests().isEmpty()); // asked before it was given back
    QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS);
    QCOMPARE(taken.size(), 0);
    QVERIFY(!inhibitor.isHeld());
}

void TestSleepInhibitor::takenTwiceAsksOnce()
{
    Desktop desktop(Service::Logind);
    QVERIFY(desktop.registered());
    SleepInhibitor inhibitor(privateBus(), privateBus());
    QSignalSpy taken(&inhibitor, &SleepInhibitor::taken);
    inhibitor.take();
    inhibitor.take();
    QTRY_COMPARE_WITH_TIMEOUT(taken.size(), 1, WAIT_MS);
    inhibitor.take();
    QTRY_VERIFY_WITH_TIMEOUT(noCallPending(inhibitor), WAIT_MS);
    QCOMPARE(taken.size(), 1);
    QCOMPARE(desktop.logind->requests().size(), 1);
    QCOMPARE(desktop.held(), 1);
}

void TestSleepInhibitor::withoutServiceNothingWaits_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<bool>("connected");
    QTest::newRow("no service on the bus") << Service::None << true;
    QTest::newRow("a logind that never answers") << Service::SilentLogind << true;
    QTest::newRow("no bus at all") << Service::None << false;
}

void TestSleepInhibitor::withoutServiceNothingWaits()
{
    QFETCH(Service, service);
    QFETCH(bool, connected);
    Desktop desktop(service);
    QVERIFY(desktop.registered());
    const QDBusConnection bus = connected ? privateBus() : QDBusConnection(QString());
    QElapsedTimer elapsed;
    elapsed.start();
    {
        SleepInhibitor inhibitor(bus, bus);
        QSignalSpy taken(&inhibitor, &SleepInhibitor::taken);
        inhibitor.take();
        if (service == Service::SilentLogind)
            QTRY_COMPARE_WITH_TIMEOUT(desktop.logind->requests().size(), 1, WAIT_MS);
        else
            QTRY_VERIFY_WITH_TIMEOUT(noCallPending(inhibitor), WAIT_MS);
        QCOMPARE(taken.size(), 0);
        QVERIFY(!inhibitor.isHeld());
        inhibitor.release();
    }
    QVERIFY2(elapsed.elapsed() < AT_ONCE_MS, qPrintable(QString::number(elapsed.elapsed())));
}

void TestSleepInhibitor::windowHoldsItWhileThePurchaseWaitsAndPolls_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("End while it polls") << QStringLiteral("End");
    QTest::newRow("the order is placed") << ORDER_PLACED;
    QTest::newRow("the window closes") << QStringLiteral("close");
    QTest::newRow("the purchase ends on its own") << QStringLiteral("finished");
}

// Held from Start through the start-time wait and the polling; given back when
// the purchase ends, however it ends.
void TestSleepInhibitor::windowHoldsItWhileThePurchaseWaitsAndPolls()
{
    QFETCH(QString, end);
    Desktop desktop(Service::Logind);
    QVERIFY(desktop.registered());
    Window window;
    Gate itemPage, startTimeWait, polling;
    const auto release = qScopeGuard([&] {
        itemPage.open();
        startTimeWait.open();
        polling.open();
    });
    window.shop.route("GET", "item.jd.com", ITEM_PATH, [&](const ShopRequest&) {
        itemPage.arriveAndWait();
        if (end == QStringLiteral("finished"))
            return ShopResponse::html("<html><body>商品已下柜</body></html>"); // no details: the worker ends
        return ShopResponse::html(FakeShopItem::productPageBytes(), "text/html; charset=gbk");
    });
    // The start-time wait sleeps in half seconds; the polling sleeps the interval, 4 s.
    window.clock.onSleep([&](int, double seconds) {
        if (seconds == 0.5) {
            startTimeWait.arriveAndWait();
        } else if (seconds == 4) {
            if (end == ORDER_PLACED)
                window.item().setStock(1, 33);
            polling.arriveAndWait();
        }
    });
    TrovixUI& ui = window.open();
    ui.buyTimeEdit->setDateTime(window.clock.now().addSecs(2));
    QVERIFY(desktop.logind->requests().isEmpty()); // nothing is held before a purchase

    window.start();
    QVERIFY(itemPage.waitForArrival());
    QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 1, WAIT_MS);
    QVERIFY(window.waitForStatusContaining(SLEEP_BLOCKED));
    QCOMPARE(ui.statusText().count(SLEEP_BLOCKED), 1);

    itemPage.open();
    if (end == QStringLiteral("finished")) {
        QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS);
        QVERIFY(ui.buyerThread->wait(WAIT_MS));
        return;
    }
    QVERIFY(startTimeWait.waitForArrival());
    QCOMPARE(desktop.held(), 1);
    startTimeWait.open();
    QVERIFY(polling.waitForArrival());
    QVERIFY(window.waitForStatusContaining(QStringLiteral("不满足下单条件")));
    QCOMPARE(desktop.held(), 1);
    QVERIFY(!ui.statusText().contains(SLEEP_BLOCKED)); // said once, then the purchase's own texts

    if (end == QStringLiteral("End")) {
        window.end();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS); // while the worker still sleeps
        QVERIFY(ui.buyerThread->isRunning());
    } else if (end == QStringLiteral("close")) {
        polling.open(); // the window waits for its workers
        QuestionAnswerer answerer(QStringLiteral("退出"));
        QVERIFY(ui.close());
        window.closeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS);
        return;
    } else {
        polling.open();
        QVERIFY(window.waitForStatus(ORDER_PLACED));
        QTRY_COMPARE_WITH_TIMEOUT(desktop.held(), 0, WAIT_MS);
        QCOMPARE(window.cart().orders().size(), size_t(1));
    }
    polling.open();
    QVERIFY(window.waitForPurchaseEnd());
    QCOMPARE(desktop.held(), 0);
    QCOMPARE(desktop.logind->requests().size(), 1);
}

void TestSleepInhibitor::withoutServiceThePurchaseIsUnchanged_data()
{
    QTest::addColumn<Service>("service");
    QTest::newRow("no service on the bus") << Service::None;
    QTest::newRow("a logind that never answers") << Service::SilentLogind;
}

void TestSleepInhibitor::withoutServiceThePurchaseIsUnchanged()
{
    QFETCH(Service, service);
    Desktop desktop(service);
    QVERIFY(desktop.registered());
    Window window;
    window.item().setStock(1, 33);
    TrovixUI& ui = window.open();

    QElapsedTimer purchase;
    purchase.start();
    window.start();
    QVERIFY(window.waitForStatus(ORDER_PLACED));
    QVERIFY2(purchase.elapsed() < WAIT_MS, qPrintable(QString::number(purchase.elapsed())));
    QVERIFY(window.waitForPurchaseEnd());
    QCOMPARE(ui.statusText(), ORDER_PLACED);
    QCOMPARE(window.cart().orders().size(), size_t(1));

    QElapsedTimer closing;
    closing.start();
    ui.close();
    window.closeWindow();
    QVERIFY2(closing.elapsed() < AT_ONCE_MS, qPrintable(QString::number(closing.elapsed())));
}

QTEST_MAIN(TestSleepInhibitor)
#include "TestSleepInhibitor.moc"
