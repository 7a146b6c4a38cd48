#include "shop/ShopClockOffset.h"
#include "support/FakeClock.h"
#include "support/ShopRoad.h"
#include "tasks/BuyerThread.h"
#include "tasks/QueryPace.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cmath>

// One stock reply as a row writes it: "429", "429 120" (with Retry-After:
// 120), "200 30", "good" (asks nothing).
using Replies = std::vector<std::string>;
Q_DECLARE_METATYPE(Replies)
Q_DECLARE_METATYPE(HeaderList)
using Throttles = std::vector<FakeShopItem::Throttle>;
Q_DECLARE_METATYPE(Throttles)

// What one wait between passes is to be, and what the status line says of it.
struct Wait
{
    double low = 0;
    double high = 0;
    bool throttled = false; // said as the shop's wait; else the pass's own text stands
};
using Waits = std::vector<Wait>;
Q_DECLARE_METATYPE(Waits)

namespace {

constexpr int INTERVAL = 3;
const QString PAST_START = QStringLiteral("2026-12-16 09:59:00");

StockPace paceOf(const std::string& text)
{
    StockPace pace;
    const QStringList parts = QString::fromStdString(text).split(QLatin1Char(' '));
    pace.tooManyRequests = parts.front() == QStringLiteral("429");
    if (parts.size() > 1)
        pace.retryAfter = std::chrono::seconds(parts.at(1).toInt());
    return pace;
}

HttpReply replyWith(const HeaderList& headers)
{
    HttpReply reply;
    reply.status = 429;
    reply.headers = headers;
    return reply;
}

// 2026-12-16 02:00:00 UTC, the fake clock's start in Beijing time, as the shop's Date says it.
constexpr std::int64_t SHOP_NOW_MS = 1797386400000;
const std::string SHOP_DATE = "Wed, 16 Dec 2026 02:00:00 GMT";

Wait waitOf(double seconds, bool throttled = true)
{
    return {seconds, seconds, throttled};
}

// A doubled wait: from its nominal length to a fifth more, never above a minute.
Wait doubled(double nominal)
{
    return {nominal, std::min(nominal * (1 + QueryPace::SPREAD), QueryPace::LONGEST_DOUBLED), true};
}

} // namespace

class TestStockThrottle : public QObject
{
    Q_OBJECT

private slots:
    void waitsFollowWhatTheShopAsks_data();
    void waitsFollowWhatTheShopAsks();
    void spreadStaysWithinItsShare();
    void retryAfterIsRead_data();
    void retryAfterIsRead();
    void purchaseWaitsAndSaysSo_data();
    void purchaseWaitsAndSaysSo();
};

void TestStockThrottle::waitsFollowWhatTheShopAsks_data()
{
    QTest::addColumn<Replies>("replies");
    QTest::addColumn<QList<double>>("waits");
    // The spread drawn at its middle: a doubled wait is a tenth longer.
    QTest::newRow("good replies keep the interval") << Replies{"good", "good"} << QList<double>{3, 3};
    QTest::newRow("429 doubles up to a minute, a good reply returns to the interval")
        << Replies{"429", "429", "429", "429", "429", "429", "good"}
        << QList<double>{6.6, 13.2, 26.4, 52.8, 60, 60, 3};
    QTest::newRow("429 with Retry-After waits what it asks")
        << Replies{"429 120", "good"} << QList<double>{120, 3};
    QTest::newRow("Retry-After on any reply") << Replies{"200 45", "503 20"} << QList<double>{45, 20};
    QTest::newRow("Retry-After beyond five minutes") << Replies{"429 3600"} << QList<double>{300};
    QTest::newRow("Retry-After shorter than the interval")
        << Replies{"429 0", "429 1"} << QList<double>{3, 3};
    QTest::newRow("429 after a Retry-After doubles that wait")
        << Replies{"429 20", "429", "429"} << QList<double>{20, 44, 60};
    QTest::newRow("after a good reply, 429 doubles the interval again")
        << Replies{"429", "429", "good", "429"} << QList<double>{6.6, 13.2, 3, 6.6};
}

void TestStockThrottle::waitsFollowWhatTheShopAsks()
{
    QFETCH(Replies, replies);
    QFETCH(QList<double>, waits);
    QueryPace pace(INTERVAL, [] { return 0.5; });
    QList<double> got;
    for (const std::string& reply : replies) {
        const double wait = pace.next(paceOf(reply));
        got << std::round(wait * 1000) / 1000;
        QCOMPARE(pace.slowed(), reply != "good");
    }
    QCOMPARE(got, waits);
}

void TestStockThrottle::spreadStaysWithinItsShare()
{
    for (const double drawn : {0.0, 0.999999}) {
        QueryPace pace(INTERVAL, [drawn] { return drawn; });
        const StockPace tooMany = paceOf("429");
        const double first = pace.next(tooMany);
        QVERIFY(first >= 6 && first <= 6 * (1 + QueryPace::SPREAD));
        double wait = first;
        for (int i = 0; i < 8; ++i)
            wait = pace.next(tooMany);
        QVERIFY(wait <= QueryPace::LONGEST_DOUBLED);
        QCOMPARE(wait, QueryPace::LONGEST_DOUBLED); // the cap is reached whatever is drawn
    }
    // Drawn by the system: every wait within its band.
    QueryPace pace(INTERVAL);
    double nominal = INTERVAL;
    for (int i = 0; i < 6; ++i) {
        nominal = std::min(nominal * 2, QueryPace::LONGEST_DOUBLED);
        const double wait = pace.next(paceOf("429"));
        QVERIFY2(wait >= nominal && wait <= std::min(nominal * 1.2, 60.0), qPrintable(QString::number(wait)));
    }
}

void TestStockThrottle::retryAfterIsRead_data()
{
    QTest::addColumn<HeaderList>("headers");
    QTest::addColumn<int>("seconds"); // -1: none
    QTest::newRow("none") << HeaderList{} << -1;
    QTest::newRow("seconds") << HeaderList{{"Retry-After", "120"}} << 120;
    QTest::newRow("name in any case, blanks around") << HeaderList{{"retry-after", " 7 "}} << 7;
    QTest::newRow("zero") << HeaderList{{"Retry-After", "0"}} << 0;
    QTest::newRow("far too many digits") << HeaderList{{"Retry-After", "99999999999999999999999"}} << 86400;
    QTest::newRow("date, against the reply's Date")
        << HeaderList{{"Date", SHOP_DATE}, {"Retry-After", "Wed, 16 Dec 2026 02:01:30 GMT"}} << 90;
    QTest::newRow("date, against the local clock without a Date")
        << HeaderList{{"Retry-After", "Wed, 16 Dec 2026 02:00:40 GMT"}} << 40;
    QTest::newRow("date already passed")
        << HeaderList{{"Date", SHOP_DATE}, {"Retry-After", "Wed, 16 Dec 2026 01:00:00 GMT"}} << 0;
    QTest::newRow("negative") << HeaderList{{"Retry-After", "-5"}} << -1;
    QTest::newRow("not a number or a date") << HeaderList{{"Retry-After", "soon"}} << -1;
    QTest::newRow("a fraction") << HeaderList{{"Retry-After", "1.5"}} << -1;
}

void TestStockThrottle::retryAfterIsRead()
{
    QFETCH(HeaderList, headers);
    QFETCH(int, seconds);
    const auto read = Session::readRetryAfter(replyWith(headers), SHOP_NOW_MS);
    QCOMPARE(read.has_value(), seconds >= 0);
    if (read)
        QCOMPARE(read->count(), seconds);
}

void TestStockThrottle::purchaseWaitsAndSaysSo_data()
{
    QTest::addColumn<Throttles>("replies"); // then the shop's usual "out of stock"
    QTest::addColumn<Waits>("waits");       // after each pass, the last one's reply a good one
    const Wait usual = waitOf(INTERVAL, false);
    QTest::newRow("429 twice, then a good reply")
        << Throttles{{429, {}}, {429, {}}} << Waits{doubled(6), doubled(12), usual};
    QTest::newRow("429 doubling up to a minute")
        << Throttles{{429, {}}, {429, {}}, {429, {}}, {429, {}}, {429, {}}}
        << Waits{doubled(6), doubled(12), doubled(24), doubled(48), waitOf(60), usual};
    QTest::newRow("429 with Retry-After") << Throttles{{429, "120"}} << Waits{waitOf(120), usual};
    QTest::newRow("Retry-After beyond five minutes") << Throttles{{429, "3600"}} << Waits{waitOf(300), usual};
    QTest::newRow("503 with Retry-After") << Throttles{{503, "30"}} << Waits{waitOf(30), usual};
    // The reply is read: the item is out of stock, and the wait is the shop's.
    QTest::newRow("200 with Retry-After") << Throttles{{200, "20"}} << Waits{waitOf(20), usual};
    QTest::newRow("429 after a Retry-After doubles its wait, up to a minute")
        << Throttles{{429, "40"}, {429, {}}} << Waits{waitOf(40), waitOf(60), usual};
    // An error page without Retry-After is no throttling: the usual interval, its text told.
    QTest::newRow("an error page between keeps the interval")
        << Throttles{{429, {}}, {500, {}}} << Waits{doubled(6), usual, usual};
}

// The purchase against the stock service: each wait goes through the clock,
// and the status line says the shop's wait in whole seconds.
void TestStockThrottle::purchaseWaitsAndSaysSo()
{
    QFETCH(Throttles, replies);
    QFETCH(Waits, waits);
    ShopRoad road({.parts = ShopRoad::Item | ShopRoad::Cart, .shopDatesFromClock = true});
    road.offerItem();
    road.item().setStock(1, 34);
    road.item().throttleStock(replies);
    FakeClock& clock = road.clock;
    const nlohmann::ordered_json config = {{"skuId", FakeShopItem::SKU},
                                           {"areaId", "1_72_2799_0"},
                                           {"count", 1},
                                           {"stockInterval", INTERVAL},
                                           {"buyTime", PAST_START.toStdString()}};
    BuyerThread worker(road.session(), config);
    clock.onSleep([&](int index, double) {
        if (index + 1 == int(waits.size()))
            worker.pause(); // End during the last wait
    });
    QSignalSpy texts(&worker, &BuyerThread::infoSignal);
    std::atomic<bool> ended{false};
    QObject::connect(
        &worker, &QThread::finished, &worker, [&ended] { ended.store(true, std::memory_order_release); },
        Qt::DirectConnection);
    worker.start();
    QVERIFY(worker.wait(20000) && ended.load(std::memory_order_acquire));

    const std::vector<double> sleeps = clock.sleeps();
    QCOMPARE(sleeps.size(), waits.size());
    QCOMPARE(road.shop.requestsTo("c0.3.cn", "/stock").size(), waits.size());
    // One text a pass: the shop's wait, or the pass's own; then the cancel text.
    QCOMPARE(texts.size(), int(waits.size()) + 2);
    QCOMPARE(texts.first().at(0).toString(), QStringLiteral("定时中，将于 %1 开始执行").arg(PAST_START));
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const QString text = texts.at(int(i) + 1).at(0).toString();
        QVERIFY2(sleeps[i] >= waits[i].low && sleeps[i] <= waits[i].high,
                 qPrintable(QStringLiteral("wait %1: %2 s").arg(i).arg(sleeps[i])));
        if (waits[i].throttled) {
            QCOMPARE(text, BuyerThread::THROTTLED.arg(int(std::ceil(sleeps[i]))));
        } else {
            QVERIFY2(!text.startsWith(QStringLiteral("京东限制")), qPrintable(text));
            QVERIFY2(text.endsWith(QStringLiteral("3s后进行下一次查询")) ||
                         text.contains(QStringLiteral("库存接口")),
                     qPrintable(text));
        }
    }
    QVERIFY(texts.last().at(0).toString().endsWith(QStringLiteral("已取消下单")));
}

QTEST_GUILESS_MAIN(TestStockThrottle)
#include "TestStockThrottle.moc"
