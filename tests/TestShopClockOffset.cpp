#include "shop/ShopClockOffset.h"
#include "support/ShopRoad.h"

#include <QtTest>

namespace {

using Range = ShopClockOffset::Range;

// 2026-12-16 10:00:00 UTC, in milliseconds since the epoch.
constexpr std::int64_t T0 = 1797415200000;

// A reply with a Date header of `date` (none when empty).
HttpReply replyDated(const std::string& date)
{
    HttpReply reply;
    reply.status = 200;
    reply.headers = {{"Server", "jfe"}};
    if (!date.empty())
        reply.headers.emplace_back("date", date);
    return reply;
}

// One reply seen by the client: its request left at `sent`, its reply came in at
// `received` (milliseconds after T0), stamped `date` by the shop.
struct Seen
{
    std::int64_t sent;
    std::int64_t received;
    std::string date;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Seen>)
Q_DECLARE_METATYPE(std::optional<Range>)

class TestShopClockOffset : public QObject
{
    Q_OBJECT

private slots:
    void readsHttpDates_data();
    void readsHttpDates();
    void narrowsWithEachReply_data();
    void narrowsWithEachReply();
    void noticeOnlyWhenASecondOrMoreOff_data();
    void noticeOnlyWhenASecondOrMoreOff();
    void sessionReadsTheShopsDateHeaders();
};

void TestShopClockOffset::readsHttpDates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("seconds"); // -1: not a date
    // The three forms of RFC 9110.
    QTest::newRow("IMF-fixdate") << "Wed, 16 Dec 2026 10:00:00 GMT" << qint64(T0 / 1000);
    QTest::newRow("RFC 850") << "Wednesday, 16-Dec-26 10:00:00 GMT" << qint64(T0 / 1000);
    QTest::newRow("asctime") << "Wed Dec 16 10:00:00 2026" << qint64(T0 / 1000);
    // Only the years 2000 to 2100 tell anything of the shop's clock.
    QTest::newRow("first second of 2000") << "Sat, 01 Jan 2000 00:00:00 GMT" << qint64(946684800);
    QTest::newRow("last second of 2100") << "Fri, 31 Dec 2100 23:59:59 GMT" << qint64(4133980799);
    QTest::newRow("last second of 1999") << "Fri, 31 Dec 1999 23:59:59 GMT" << qint64(-1);
    QTest::newRow("first second of 2101") << "Sat, 01 Jan 2101 00:00:00 GMT" << qint64(-1);
    QTest::newRow("RFC 9110's own example, 1994") << "Sun, 06 Nov 1994 08:49:37 GMT" << qint64(-1);
    QTest::newRow("the epoch") << "Thu, 01 Jan 1970 00:00:00 GMT" << qint64(-1);
    QTest::newRow("year 9999") << "Fri, 31 Dec 9999 23:59:59 GMT" << qint64(-1);
    QTest::newRow("year 2147483647") << "Mon, 01 Jan 2147483647 00:00:00 GMT" << qint64(-1);
    QTest::newRow("year 9223372036854775807") << "Mon, 01 Jan 9223372036854775807 00:00:00 GMT" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    QTest::newRow("words") << "tomorrow morning" << qint64(-1);
}

void TestShopClockOffset::readsHttpDates()
{
    QFETCH(QString, text);
    QFETCH(qint64, seconds);
    const auto read = ShopClockOffset::parseHttpDate(text.toStdString());
    QCOMPARE(read.value_or(-1), seconds);
}

void TestShopClockOffset::narrowsWithEachReply_data()
{
    QTest::addColumn<std::vector<Seen>>("replies");
    QTest::addColumn<std::optional<Range>>("range");

    const std::string at10 = "Wed, 16 Dec 2026 10:00:00 GMT";
    const std::string at11 = "Wed, 16 Dec 2026 10:00:01 GMT";
    const std::string at12 = "Wed, 16 Dec 2026 10:00:02 GMT";

    QTest::newRow("no reply") << std::vector<Seen>{} << std::optional<Range>();
    QTest::newRow("no Date") << std::vector<Seen>{{0, 40, ""}} << std::optional<Range>();
    QTest::newRow("a Date that does not read")
        << std::vector<Seen>{{0, 40, "soon"}} << std::optional<Range>();
    // Stamped at 10:00:00.000–.999 shop time, somewhere in local 0–40 ms.
    QTest::newRow("one reply") << std::vector<Seen>{{0, 40, at10}} << std::optional<Range>({-40, 1000});
    QTest::newRow("a Date of the year 2147483647")
        << std::vector<Seen>{{0, 40, "Mon, 01 Jan 2147483647 00:00:00 GMT"}} << std::optional<Range>();
    QTest::newRow("a Date out of range changes nothing")
        << std::vector<Seen>{{0, 40, at10},
                             {500, 540, "Mon, 01 Jan 2147483647 00:00:00 GMT"},
                             {600, 640, "Thu, 01 Jan 1970 00:00:00 GMT"}}
        << std::optional<Range>({-40, 1000});
    QTest::newRow("the same second again, later")
        << std::vector<Seen>{{0, 40, at10}, {600, 640, at10}} << std::optional<Range>({-40, 400});
    // The shop's second turned over between 40 and 540 local: the range is that gap.
    QTest::newRow("straddling a turnover")
        << std::vector<Seen>{{0, 40, at10}, {500, 540, at11}} << std::optional<Range>({460, 1000});
    QTest::newRow("a reply without a Date changes nothing")
        << std::vector<Seen>{{0, 40, at10}, {500, 540, ""}} << std::optional<Range>({-40, 1000});
    // 2 s out of line with the first: the local clock was set. Start again from it.
    QTest::newRow("a reply that agrees with none before")
        << std::vector<Seen>{{0, 40, at10}, {100, 140, at12}} << std::optional<Range>({1860, 2900});
}

void TestShopClockOffset::narrowsWithEachReply()
{
    QFETCH(std::vector<Seen>, replies);
    QFETCH(std::optional<Range>, range);
    ShopClockOffset offset;
    for (const Seen& seen : replies)
        offset.add(T0 + seen.sent, T0 + seen.received, replyDated(seen.date));
    QCOMPARE(offset.range(), range);
}

void TestShopClockOffset::noticeOnlyWhenASecondOrMoreOff_data()
{
    QTest::addColumn<std::vector<Seen>>("replies");
    QTest::addColumn<QString>("notice");

    const std::string at59 = "Wed, 16 Dec 2026 09:59:59 GMT";
    const std::string at10 = "Wed, 16 Dec 2026 10:00:00 GMT";
    QTest::newRow("in step") << std::vector<Seen>{{0, 40, at10}, {600, 640, at10}} << QString();
    QTest::newRow("no reply") << std::vector<Seen>{} << QString();
    // The shop's 10:00:00 began between local 09:59:57.550 and .610: it is
    // 2.35–2.45 s ahead, the local clock that much behind.
    QTest::newRow("local clock behind")
        << std::vector<Seen>{{-2450, -2410, at59}, {-2390, -2350, at10}}
        << QStringLiteral("本机时间比京东服务器慢 2.4 秒，开始时间以本机时间为准");
    QTest::newRow("local clock ahead")
        << std::vector<Seen>{{3450, 3490, at59}, {3510, 3550, at10}}
        << QStringLiteral("本机时间比京东服务器快 3.5 秒，开始时间以本机时间为准");
    QTest::newRow("under a second behind")
        << std::vector<Seen>{{-950, -910, at59}, {-890, -850, at10}} << QString();
    // A single reply leaves a second's doubt: its middle decides.
    QTest::newRow("one reply, 1.5 s behind at most")
        << std::vector<Seen>{{-1000, -1000, at10}}
        << QStringLiteral("本机时间比京东服务器慢 1.5 秒，开始时间以本机时间为准");
}

void TestShopClockOffset::noticeOnlyWhenASecondOrMoreOff()
{
    QFETCH(std::vector<Seen>, replies);
    QFETCH(QString, notice);
    ShopClockOffset offset;
    for (const Seen& seen : replies)
        offset.add(T0 + seen.sent, T0 + seen.received, replyDated(seen.date));
    QCOMPARE(QString::fromStdString(offset.notice().value_or(std::string())), notice);
}

void TestShopClockOffset::sessionReadsTheShopsDateHeaders()
{
    // The shop's clock 2.4 s ahead of the session's: the item page says so.
    ShopRoad road{{.parts = ShopRoad::Item, .loggedIn = false, .session = false}};
    road.offerItem();
    road.clock.setNow(QDateTime::fromMSecsSinceEpoch(T0));
    road.shop.setClock(&road.clock, std::chrono::milliseconds(2400));
    Session& session = road.openSession();
    QCOMPARE(session.shopClock().range(), std::optional<Range>());

    session.fetchItemDetail(FakeShopItem::SKU);

    // The fake clock stands still during the request: a second wide, around 2.4 s.
    QCOMPARE(session.shopClock().range(), std::optional<Range>({2000, 3000}));
    // Half a second on, the same shop second: the range halves.
    road.clock.advance(0.5);
    road.item().setStock(1, 33);
    session.getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0");
    QCOMPARE(session.shopClock().range(), std::optional<Range>({2000, 2500}));
}

QTEST_GUILESS_MAIN(TestShopClockOffset)
#include "TestShopClockOffset.moc"
