#include "net/ReadyConnections.h"
#include "support/Gate.h"
#include "support/ShopRoad.h"
#include "support/ThreadState.h"
#include "tasks/BuyerThread.h"

#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// The expected texts spell this SKU out as 100012043978, so they must change with it.
const std::string SKU = FakeShopItem::SKU;
// One minute before the fake clock's 10:00:00, so waiting for the start time adds no sleep to the
// ones a test counts.
const QString PAST_START = QStringLiteral("2026-12-16 09:59:00");

// The whole shop, its Date headers in step with the session's clock (which
// stands at 2026-12-16 10:00:00), and the session logged in.
const ShopRoad::Options WHOLE_SHOP{.parts = ShopRoad::Item | ShopRoad::Cart, .shopDatesFromClock = true};

// The item on offer, not in stock until a test says so.
void offerOutOfStock(ShopRoad& road)
{
    road.offerItem();
    road.item().setStock(1, 34);
}

// The item on offer and in stock: the first pass orders it.
void offerInStock(ShopRoad& road)
{
    road.offerItem();
    road.item().setStock(1, 33);
}

nlohmann::ordered_json purchase(int count = 1, int interval = 3, const QString& buyTime = PAST_START)
{
    return {{"skuId", SKU},
            {"areaId", "1_72_2799_0"},
            {"count", count},
            {"stockInterval", interval},
            {"buyTime", buyTime.toStdString()}};
}

// QThread's own bookkeeping of a finished run is invisible to ThreadSanitizer;
// this release makes everything the run did visible to the test that waited.
void watchEnd(BuyerThread& worker, std::atomic<bool>& ended)
{
    QObject::connect(
        &worker, &QThread::finished, &worker, [&ended] { ended.store(true, std::memory_order_release); },
        Qt::DirectConnection);
}

// Runs a worker to its end and returns every text it posted, in order.
QStringList runToEnd(BuyerThread& worker)
{
    QSignalSpy texts(&worker, &BuyerThread::infoSignal);
    std::atomic<bool> ended{false};
    watchEnd(worker, ended);
    worker.start();
    if (!worker.wait(20000) || !ended.load(std::memory_order_acquire))
        return {QStringLiteral("worker did not end")};
    QStringList out;
    for (const auto& args : texts)
        out << args.at(0).toString();
    return out;
}

// The texts a running worker posts, read by the test while it still runs
// (a QSignalSpy may only be read once the worker has ended).
class TextLog
{
public:
    void listen(BuyerThread& worker)
    {
        QObject::connect(
            &worker, &BuyerThread::infoSignal, &worker,
            [this](const QString& text) {
                std::lock_guard lock(mutex_);
                texts_ << text;
                thread_ = currentThreadId();
                changed_.notify_all();
            },
            Qt::DirectConnection);
    }

    // The first text, once there is one (at most ten seconds).
    std::optional<QString> first()
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !texts_.isEmpty(); }))
            return std::nullopt;
        return texts_.first();
    }

    // The worker's thread, once it has posted a text.
    pid_t thread()
    {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QStringList texts_;
    pid_t thread_ = 0;
};

// The first text of a run that gets past its item page and start time; it is posted even when that
// time has already passed.
QString waiting(const QString& start = PAST_START)
{
    return QStringLiteral("定时中，将于 %1 开始执行").arg(start);
}

} // namespace

class TestBuyerThread : public QObject
{
    Q_OBJECT

private slots:
    void copiesTaskParametersAtCreation();
    void endsWithItsTextBeforeItsPasses_data();
    void endsWithItsTextBeforeItsPasses();
    void outOfStockPostsAndPollsAgain();
    void inStockPlacesTheOrder();
    void saysOnceWhenTheLocalClockIsOff_data();
    void saysOnceWhenTheLocalClockIsOff();
    void orderConnectionsOpenBeforeTheStartTime();
    void firstPassAtTheStartTimeOpensNothingAfterIt();
    void pastStartTimeOpensTheConnectionsWithTheItemPage();
    void stopDuringOrderAttemptsStillReportsTheOrder();
    void allAttemptsRefusedPostNothing();
    void cartRefusedPostsItsText();
    void failureInAPassIsPostedAndPollingGoesOn();
    void stopDuringStartTimeWaitTakesEffectAtStartTime();
    void stoppedPurchaseOnlyWaitingHoldsBackNothing();
    void passesOfTwoPurchasesNeverOverlap();
    void comparesAgainstTheCountItWasHanded_data();
    void comparesAgainstTheCountItWasHanded();
    void runningPassShowsTheCountItBeganWith();
};

void TestBuyerThread::copiesTaskParametersAtCreation()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    auto config = purchase(4, 7);
    BuyerThread worker(road.session(), config);
    config["count"] = 9;
    config["skuId"] = "other";
    QCOMPARE(worker.taskParam().count, 4);
    QCOMPARE(worker.taskParam().stockInterval, 7);
    QCOMPARE(worker.taskParam().skuId, SKU);
    QCOMPARE(worker.taskParam().areaId, std::string("1_72_2799_0"));
    QCOMPARE(worker.taskParam().buyTime, PAST_START);
}

void TestBuyerThread::endsWithItsTextBeforeItsPasses_data()
{
    QTest::addColumn<bool>("vendorElement");
    QTest::addColumn<QString>("vendorId");
    QTest::addColumn<QString>("buyTime");
    QTest::addColumn<QString>("text");
    QTest::newRow("page without the vendor element")
        << false << "" << PAST_START << BuyerThread::ITEM_UNREADABLE;
    QTest::newRow("empty vendor ID") << true << "" << PAST_START << BuyerThread::ITEM_UNREADABLE;
    QTest::newRow("start time that does not parse")
        << true << "1000004123"
        << "2026-02-30 10:00:00" << QStringLiteral("开始时间不存在: 2026-02-30 10:00:00，未开始下单");
}

void TestBuyerThread::endsWithItsTextBeforeItsPasses()
{
    QFETCH(bool, vendorElement);
    QFETCH(QString, vendorId);
    QFETCH(QString, buyTime);
    QFETCH(QString, text);
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    FakeItemPage page;
    page.venderIds =
        vendorElement ? std::vector<std::string>{vendorId.toStdString()} : std::vector<std::string>{};
    road.item().setItemPage(SKU, page);
    BuyerThread worker(road.session(), purchase(1, 3, buyTime));
    QCOMPARE(runToEnd(worker), QStringList{text});
    QCOMPARE(road.stockQueries().size(), size_t(0));
}

void TestBuyerThread::outOfStockPostsAndPollsAgain()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    BuyerThread worker(road.session(), purchase(1, 3));
    road.clock.onSleep([&](int index, double) {
        if (index == 1)
            worker.pause(); // End during the second sleep
    });
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts, QStringList({waiting(), QStringLiteral("10:00:00 不满足下单条件，3s后进行下一次查询"),
                                 QStringLiteral("10:00:03 不满足下单条件，3s后进行下一次查询"),
                                 QStringLiteral("10:00:06 已取消下单")}));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({3, 3}));
    QCOMPARE(road.stockQueries().size(), size_t(2));
}

void TestBuyerThread::inStockPlacesTheOrder()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    BuyerThread worker(road.session(), purchase(3, 3));
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts, QStringList({waiting(), QStringLiteral("100012043978 满足下单条件，开始执行"),
                                 QStringLiteral("下单成功")}));
    QVERIFY2(road.clock.sleeps().empty(), "a placed order ends the run without a sleep");
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").front().queryValue("buyNum"),
             std::optional<std::string>("1"));
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.cart().orders().front().lines.front().num, 3);
}

void TestBuyerThread::saysOnceWhenTheLocalClockIsOff_data()
{
    QTest::addColumn<int>("shopAheadMs");
    QTest::addColumn<QString>("notice");
    // The session's clock stands still during the item page's request: its Date
    // puts the offset in a second-wide range, and the middle of it is told.
    QTest::newRow("in step") << 0 << QString();
    QTest::newRow("shop 0.3 s ahead") << 300 << QString();
    QTest::newRow("shop 0.7 s behind") << -700 << QString();
    QTest::newRow("shop 2.4 s ahead")
        << 2400 << QStringLiteral("本机时间比京东服务器慢 2.5 秒，开始时间以本机时间为准");
    QTest::newRow("shop 2.4 s behind")
        << -2400 << QStringLiteral("本机时间比京东服务器快 2.5 秒，开始时间以本机时间为准");
}

void TestBuyerThread::saysOnceWhenTheLocalClockIsOff()
{
    QFETCH(int, shopAheadMs);
    QFETCH(QString, notice);
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    road.shop.setClock(&road.clock, std::chrono::milliseconds(shopAheadMs));
    road.item().setStock(1, 34);
    BuyerThread worker(road.session(), purchase(1, 3, QStringLiteral("2026-12-16 10:00:01")));
    road.clock.onSleep([&](int index, double) {
        if (index == 3)
            worker.pause(); // End after the wait and a pass
    });

    QStringList expected{waiting(QStringLiteral("2026-12-16 10:00:01"))};
    if (!notice.isEmpty())
        expected << notice;
    expected << QStringLiteral("10:00:01 不满足下单条件，3s后进行下一次查询")
             << QStringLiteral("10:00:04 不满足下单条件，3s后进行下一次查询")
             << QStringLiteral("10:00:07 已取消下单");
    // Once, before the wait: the stock replies during the polling change nothing.
    QCOMPARE(runToEnd(worker), expected);
    // The wait still follows the local clock.
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), size_t(2));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({0.5, 0.5, 3, 3}));
}

void TestBuyerThread::orderConnectionsOpenBeforeTheStartTime()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    const QDateTime start(QDate(2026, 12, 16), QTime(10, 0, 10));
    BuyerThread worker(road.session(), purchase(1, 3, start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    ReadyConnections* ready = road.session().sess->readyConnections();
    bool readyAtStart = false;
    road.clock.onSleep([&](int, double) {
        if (road.clock.now() < start)
            return;
        // The last sleep of the wait, before the worker looks again: the cart
        // API and checkout hosts have their connections by now, opened in the
        // background. Looked at until they are, for ten seconds at most.
        for (int i = 0; i < 1000 && !readyAtStart; ++i) {
            readyAtStart = ready->idleCount("api.m.jd.com") > 0 && ready->idleCount("trade.jd.com") > 0;
            if (!readyAtStart)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const QStringList texts = runToEnd(worker);
    QVERIFY2(texts.endsWith(QStringLiteral("下单成功")), qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY(readyAtStart);

    // Nothing but the item page went to the shop before the stock query.
    const auto requests = road.shop.requests();
    QVERIFY(requests.size() >= 5);
    QCOMPARE(requests[0].host, std::string("item.jd.com"));
    QCOMPARE(requests[1].host, std::string("c0.3.cn"));
    // The order's requests went out on connections opened before the start time.
    const auto connections = road.shop.connectionTimes();
    for (std::size_t i = 2; i < requests.size(); ++i) {
        const auto connection = std::find_if(connections.begin(), connections.end(), [&](const auto& c) {
            return c.connection == requests[i].connection;
        });
        QVERIFY(connection != connections.end());
        QVERIFY2(connection->accepted < requests[1].arrived, requests[i].path.c_str());
    }
}

// A flash sale: the item is in stock from the first query at the start time.
// Every connection the purchase uses is open by then, and nothing but the item
// page has reached the shop before it: connections only, no request.
void TestBuyerThread::firstPassAtTheStartTimeOpensNothingAfterIt()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    const QDateTime start(QDate(2026, 12, 16), QTime(10, 0, 10));
    BuyerThread worker(road.session(), purchase(1, 3, start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    ReadyConnections* stock = road.session().stockConnections();
    ReadyConnections* order = road.session().sess->readyConnections();
    std::optional<ShopRequest::Time> startTime; // the start time, in the shop's time
    road.clock.onSleep([&](int, double) {
        if (startTime || road.clock.now() < start)
            return;
        // The wait's last sleep: the connections were opened in the background
        // while it lasted, which here is no time at all. Looked at until they
        // are there, for ten seconds at most; the start time is when they are.
        for (int i = 0; i < 1000; ++i) {
            if (stock->idleCount("c0.3.cn") > 0 && order->idleCount("api.m.jd.com") > 0 &&
                order->idleCount("trade.jd.com") > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        startTime = std::chrono::steady_clock::now();
    });

    const QStringList texts = runToEnd(worker);
    QVERIFY2(texts.endsWith(QStringLiteral("下单成功")), qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY(startTime);
    QCOMPARE(road.stockQueries().size(), std::size_t(1));

    const auto requests = road.shop.requests();
    QVERIFY(requests.size() >= 6); // item page, stock, uncheck-all, add, checkout page, submission
    QCOMPARE(requests[0].host, std::string("item.jd.com"));
    QVERIFY(requests[0].arrived < *startTime);
    for (std::size_t i = 1; i < requests.size(); ++i)
        QVERIFY2(requests[i].arrived > *startTime, requests[i].path.c_str());
    const auto connections = road.shop.connectionTimes();
    QCOMPARE(connections.size(), std::size_t(4)); // item, stock, cart API, checkout
    for (const auto& connection : connections)
        QVERIFY2(connection.accepted < *startTime, qPrintable(QString::number(connection.connection)));
}

// Started after its start time: the connections open while the item page
// loads, so that the first stock query and the order find them open. The page
// is held back until they are (ten seconds at most).
void TestBuyerThread::pastStartTimeOpensTheConnectionsWithTheItemPage()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    BuyerThread worker(road.session(), purchase());
    ReadyConnections* stock = road.session().stockConnections();
    ReadyConnections* order = road.session().sess->readyConnections();
    const ShopResponse page = ShopResponse::html(FakeShopItem::productPageBytes(), "text/html; charset=gbk");
    std::atomic<bool> openWithThePage{false};
    road.shop.route("GET", "item.jd.com", "/" + SKU + ".html", [&](const ShopRequest&) {
        for (int i = 0; i < 1000 && !openWithThePage; ++i) {
            openWithThePage = stock->idleCount("c0.3.cn") > 0 && order->idleCount("api.m.jd.com") > 0 &&
                              order->idleCount("trade.jd.com") > 0;
            if (!openWithThePage)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return page;
    });

    const QStringList texts = runToEnd(worker);
    QVERIFY2(texts.endsWith(QStringLiteral("下单成功")), qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY(openWithThePage);
    QCOMPARE(road.stockQueries().size(), std::size_t(1));
    QCOMPARE(road.shop.connectionTimes().size(), std::size_t(4)); // item, stock, cart API, checkout
}

void TestBuyerThread::stopDuringOrderAttemptsStillReportsTheOrder()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    road.item().setStock(1, 40);
    road.cart().refuseSubmissions({R"({"success":false,"resultCode":600158})"});
    BuyerThread worker(road.session(), purchase());
    road.clock.onSleep([&](int, double) { worker.pause(); }); // End between two attempts
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts.last(), QStringLiteral("下单成功"));
    QVERIFY(!texts.join(QLatin1Char('|')).contains(QStringLiteral("已取消下单")));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({5}));
}

void TestBuyerThread::allAttemptsRefusedPostNothing()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    const std::string refused = R"({"success":false,"resultCode":1})";
    road.cart().refuseSubmissions({refused, refused, refused});
    BuyerThread worker(road.session(), purchase(1, 2));
    road.clock.onSleep([&](int, double seconds) {
        if (seconds == 2)
            worker.pause();
    });
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts, QStringList({waiting(), QStringLiteral("100012043978 满足下单条件，开始执行"),
                                 QStringLiteral("10:00:12 已取消下单")}));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({5, 5, 2}));
    QCOMPARE(road.shop.requestsTo("trade.jd.com", FakeShopCart::SUBMIT_PATH).size(), size_t(3));
}

void TestBuyerThread::cartRefusedPostsItsText()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    ShopResponse refused = ShopResponse::json(R"({"success":true})");
    refused.status = 403;
    road.cart().answerNext("pcCart_jc_cartAdd", refused);
    BuyerThread worker(road.session(), purchase(1, 4));
    road.clock.onSleep([&](int, double) { worker.pause(); });
    QCOMPARE(runToEnd(worker), QStringList({waiting(), QStringLiteral("100012043978 满足下单条件，开始执行"),
                                            QStringLiteral("10:00:00 加入购物车失败，4s后进行下一次查询"),
                                            QStringLiteral("10:00:04 已取消下单")}));
    QVERIFY(road.shop.requestsTo("trade.jd.com", FakeShopCart::CHECKOUT_PATH).empty());
}

void TestBuyerThread::failureInAPassIsPostedAndPollingGoesOn()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    road.item().setStockBody("<html>busy</html>", 502);
    BuyerThread worker(road.session(), purchase(1, 3));
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            road.item().setStock(1, 33); // the service is back for the next pass
    });
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts.size(), 4);
    QCOMPARE(
        texts.at(1),
        QStringLiteral(
            "查询 100012043978 库存信息发生异常：库存接口返回了网页（HTTP 502，17 字节），不是库存数据"));
    QCOMPARE(texts.at(2), QStringLiteral("100012043978 满足下单条件，开始执行"));
    QCOMPARE(texts.at(3), QStringLiteral("下单成功"));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({3}));
}

void TestBuyerThread::stopDuringStartTimeWaitTakesEffectAtStartTime()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    const QString start = QStringLiteral("2026-12-16 10:00:02");
    BuyerThread worker(road.session(), purchase(1, 3, start));
    road.clock.onSleep([&](int index, double) {
        if (index == 0)
            worker.pause();
    });
    const QStringList texts = runToEnd(worker);
    QCOMPARE(texts, QStringList({waiting(start), QStringLiteral("10:00:02 已取消下单")}));
    QCOMPARE(road.clock.sleeps(), std::vector<double>({0.5, 0.5, 0.5, 0.5}));
    QCOMPARE(road.stockQueries().size(), size_t(0));
}

// After End, a purchase that is only sleeping between passes (or waiting for
// its start time) holds back nothing: the next one reads its item page, waits
// and polls at once.
void TestBuyerThread::stoppedPurchaseOnlyWaitingHoldsBackNothing()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    BuyerThread first(road.session(), purchase(1, 3));
    BuyerThread second(road.session(), purchase(1, 3));
    Gate firstSleeping;
    road.clock.onSleep([&](int, double) {
        if (QThread::currentThread() == &first) {
            first.pause();
            firstSleeping.arriveAndWait();
        } else {
            second.pause();
        }
    });
    QSignalSpy firstTexts(&first, &BuyerThread::infoSignal);
    QSignalSpy secondTexts(&second, &BuyerThread::infoSignal);
    std::atomic<bool> firstEnded{false}, secondEnded{false};
    watchEnd(first, firstEnded);
    watchEnd(second, secondEnded);
    first.start();
    QVERIFY(firstSleeping.waitForArrival());
    second.start();
    QVERIFY(second.wait(10000) && secondEnded.load(std::memory_order_acquire));
    QVERIFY(!firstEnded.load(std::memory_order_acquire)); // still asleep
    QCOMPARE(secondTexts.size(), 3);
    QCOMPARE(secondTexts.at(0).at(0).toString(), waiting());
    QCOMPARE(secondTexts.at(2).at(0).toString(), QStringLiteral("10:00:06 已取消下单"));
    QCOMPARE(road.stockQueries().size(), size_t(2));

    firstSleeping.open();
    QVERIFY(first.wait(10000) && firstEnded.load(std::memory_order_acquire));
    QCOMPARE(firstTexts.last().at(0).toString(), QStringLiteral("10:00:06 已取消下单"));
}

// Two purchases on the one cart never run their passes at the same time: a
// stopped one in the middle of a pass finishes it before the next one's first.
void TestBuyerThread::passesOfTwoPurchasesNeverOverlap()
{
    ShopRoad road{WHOLE_SHOP};
    offerOutOfStock(road);
    Gate firstQuery;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> queries{0};
    road.shop.route("GET", "c0.3.cn", "/stock", [&](const ShopRequest& request) {
        if (++inFlight > 1)
            overlapped = true;
        if (++queries == 1)
            firstQuery.arriveAndWait();
        --inFlight;
        const std::string callback = request.queryValue("callback").value_or("");
        return ShopResponse::text(FakeShopItem::stockReply(callback, 1, 34), "text/html;charset=utf-8");
    });
    BuyerThread first(road.session(), purchase(1, 3));
    BuyerThread second(road.session(), purchase(1, 3));
    road.clock.onSleep([&](int, double) {
        if (QThread::currentThread() == &second)
            second.pause();
    });
    TextLog secondTexts;
    secondTexts.listen(second);
    std::atomic<bool> firstEnded{false}, secondEnded{false};
    watchEnd(first, firstEnded);
    watchEnd(second, secondEnded);
    first.start();
    QVERIFY(firstQuery.waitForArrival());
    first.pause();
    second.start();
    QCOMPARE(secondTexts.first(), std::optional<QString>(waiting())); // its item page read and its wait done
    // Its pass waits for the first one's to end: asleep on the lock, having queried nothing.
    QVERIFY(QTest::qWaitFor([&] { return isWaitingOnALock(secondTexts.thread()); }, 10000));
    QCOMPARE(queries.load(), 1);

    firstQuery.open();
    QVERIFY(first.wait(10000) && firstEnded.load(std::memory_order_acquire));
    QVERIFY(second.wait(10000) && secondEnded.load(std::memory_order_acquire));
    QVERIFY(!overlapped.load());
    QCOMPARE(queries.load(), 2);
}

void TestBuyerThread::comparesAgainstTheCountItWasHanded_data()
{
    QTest::addColumn<int>("ordersAtStart");
    QTest::addColumn<QString>("lastText");
    QTest::addColumn<int>("orders");
    QTest::addColumn<int>("stockQueries");
    QTest::newRow("taken before the order") << 0 << BuyerThread::ALREADY_ORDERED << 1 << 1;
    QTest::newRow("taken after the order") << 1 << BuyerThread::ORDER_PLACED << 2 << 2;
}

// Started with the count of a moment before an order went out, a purchase
// orders nothing; with a count that holds it, it is a new purchase.
void TestBuyerThread::comparesAgainstTheCountItWasHanded()
{
    QFETCH(int, ordersAtStart);
    QFETCH(QString, lastText);
    QFETCH(int, orders);
    QFETCH(int, stockQueries);
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    BuyerThread first(road.session(), purchase());
    QCOMPARE(runToEnd(first).last(), BuyerThread::ORDER_PLACED);
    QCOMPARE(road.session().ordersSubmitted(), 1);

    BuyerThread second(road.session(), purchase(), ordersAtStart);
    QCOMPARE(runToEnd(second).last(), lastText);
    QCOMPARE(road.cart().orders().size(), size_t(orders));
    QCOMPARE(road.stockQueries().size(), size_t(stockQueries));
}

void TestBuyerThread::runningPassShowsTheCountItBeganWith()
{
    ShopRoad road{WHOLE_SHOP};
    offerInStock(road);
    Gate submitting;
    road.cart().onSubmission([&] { submitting.arriveAndWait(); });
    const auto release = qScopeGuard([&submitting] { submitting.open(); });
    BuyerThread worker(road.session(), purchase());
    std::atomic<bool> ended{false};
    watchEnd(worker, ended);
    QCOMPARE(worker.ordersBeforePass(), std::optional<int>());
    worker.start();
    QVERIFY(submitting.waitForArrival());
    QCOMPARE(worker.ordersBeforePass(), std::optional<int>(0));
    submitting.open();
    QVERIFY(worker.wait(10000) && ended.load(std::memory_order_acquire));
    QCOMPARE(road.session().ordersSubmitted(), 1);
    QCOMPARE(worker.ordersBeforePass(), std::optional<int>()); // the pass is over
}

// Runs the slots under QCoreApplication, without a display. The moc output is included because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestBuyerThread)
#include "TestBuyerThread.moc"
