#include "net/DnsWarmup.h"
#include "net/HttpClient.h"
#include "practice/FakeShop.h"
#include "support/Gate.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using Target = DnsWarmup::Target;

// A name no resolver knows: only the warm-up's own resolver below gives it an
// address, so a request that reaches the shop under it shows the warm-up's entry
// in libcurl's cache was used. Each test has its own, as entries live on in the
// process's cache.
std::string unknownName()
{
    // Counts up across the whole process, giving warm1.shop.invalid, then warm2.shop.invalid and
    // so on. The top-level domain "invalid" is reserved, so real DNS has no address for these
    // names.
    static std::atomic<int> next{0};
    return "warm" + std::to_string(++next) + ".shop.invalid";
}

// Everything the warm-up's resolver touches, owned by the resolver itself: a
// refresh that outlives its DnsWarmup may still call it after the test is gone.
struct Lookups
{
    // Atomic, like the flags below, because a background refresh calls the resolver on another
    // thread while the test reads and changes them.
    std::atomic<int> count{0};
    std::atomic<bool> answer{true};
    Gate gate;
    // Makes the first lookup stop at the gate until the test opens it; later lookups pass straight
    // through.
    std::atomic<bool> holdFirst{false};
};

// The lambda holds its own reference to the lookups and copies of name and port, so nothing in it
// points into the test's stack frame.
DnsWarmup::Resolver resolverFor(const std::shared_ptr<Lookups>& lookups, const std::string& name, int port)
{
    return [lookups, name, port](const std::string& host, int asked) -> std::vector<std::string> {
        // The count goes up before the gate is reached, so a held lookup is already counted. It
        // stands left of && so that it rises on each call, whether or not holdFirst is set.
        if (++lookups->count == 1 && lookups->holdFirst)
            lookups->gate.arriveAndWait();
        // An empty list stands for a failed lookup. The port is checked too, so a warm-up that
        // asked for 443 instead of the connect-to port would get no address.
        if (host != name || asked != port || !lookups->answer)
            return {};
        return {"127.0.0.1"};
    };
}

// Every host reaches the fake shop under one name, on its port.
NetworkOptions reachedAs(const FakeShop& shop, const std::string& name)
{
    // Works on a copy and replaces the shop's own connect-to list. The empty host and port before
    // the name match any request, as in "::warm1.shop.invalid:8443".
    NetworkOptions network = shop.network();
    network.connectTo = {"::" + name + ":" + std::to_string(shop.port())};
    return network;
}

} // namespace

class TestDnsWarmup : public QObject
{
    Q_OBJECT

private slots:
    void connectTarget_data();
    void connectTarget();
    void warmedNameServesRequests();
    void failedLookupKeepsTheEntry();
    void keepWarmRefreshesInTheBackgroundWhenDue();
    void numericAddressesNeedNoLookup();
    void endingNeverWaitsForALookup();

private:
    static ShopResponse pong(const ShopRequest&) { return ShopResponse::text("pong"); }
};

// Entries have libcurl's form HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT. An empty part on the left
// matches anything, an empty part on the right keeps what was asked for. The request port is 443
// throughout.
void TestDnsWarmup::connectTarget_data()
{
    using Entries = QList<QByteArray>;
    QTest::addColumn<Entries>("connectTo");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("port");

    QTest::newRow("no override") << Entries() << QByteArray("api.m.jd.com") << QByteArray("api.m.jd.com")
                                 << 443;
    QTest::newRow("every host") << Entries{"::127.0.0.1:8443"} << QByteArray("api.m.jd.com")
                                << QByteArray("127.0.0.1") << 8443;
    QTest::newRow("this host") << Entries{"trade.jd.com:443:shop.test:8443"} << QByteArray("trade.jd.com")
                               << QByteArray("shop.test") << 8443;
    QTest::newRow("host in other case") << Entries{"TRADE.JD.COM:443:shop.test:8443"}
                                        << QByteArray("trade.jd.com") << QByteArray("shop.test") << 8443;
    QTest::newRow("another host") << Entries{"trade.jd.com:443:shop.test:8443"} << QByteArray("api.m.jd.com")
                                  << QByteArray("api.m.jd.com") << 443;
    // The host matches but the entry is for port 80, so it does not apply to a request on 443.
    QTest::newRow("another port") << Entries{"api.m.jd.com:80:shop.test:8443"} << QByteArray("api.m.jd.com")
                                  << QByteArray("api.m.jd.com") << 443;
    QTest::newRow("host only") << Entries{"api.m.jd.com:443:shop.test:"} << QByteArray("api.m.jd.com")
                               << QByteArray("shop.test") << 443;
    // Three empty parts and a port: the request keeps its host and moves from 443 to 8443.
    QTest::newRow("port only") << Entries{":::8443"} << QByteArray("api.m.jd.com")
                               << QByteArray("api.m.jd.com") << 8443;
    // The brackets keep the colons of the address from being read as separators; the target is
    // expected without them.
    QTest::newRow("IPv6 address") << Entries{"::[::1]:8443"} << QByteArray("api.m.jd.com")
                                  << QByteArray("::1") << 8443;
    // The first entry names another host and is passed over. The second and third both match, and
    // the earlier one wins, giving b.test on port 2.
    QTest::newRow("first that applies") << Entries{"c0.3.cn:443:a.test:1", "::b.test:2", "::c.test:3"}
                                        << QByteArray("api.m.jd.com") << QByteArray("b.test") << 2;
}

void TestDnsWarmup::connectTarget()
{
    QFETCH(QList<QByteArray>, connectTo);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, target);
    QFETCH(int, port);
    std::vector<std::string> entries;
    for (const QByteArray& entry : connectTo)
        entries.push_back(entry.toStdString());

    const Target found = DnsWarmup::connectTarget(host.toStdString(), 443, entries);

    QCOMPARE(QByteArray::fromStdString(found.host), target);
    QCOMPARE(found.port, port);
}

void TestDnsWarmup::warmedNameServesRequests()
{
    FakeShop shop;
    shop.route("GET", "api.m.jd.com", "/ping", pong);
    shop.route("GET", "trade.jd.com", "/ping", pong);
    const std::string name = unknownName();
    const NetworkOptions network = reachedAs(shop, name);
    auto lookups = std::make_shared<Lookups>();
    DnsWarmup warmup(network, {"api.m.jd.com", "trade.jd.com"}, resolverFor(lookups, name, shop.port()));

    warmup.refresh();

    QCOMPARE(lookups->count.load(), 1);  // one name, whichever host goes there
    QCOMPARE(shop.connectionCount(), 0); // the warm-up itself never reaches the shop
    HttpClient client(network);
    for (const char* host : {"api.m.jd.com", "trade.jd.com"}) {
        HttpRequest request;
        request.host = host;
        request.path = "/ping";
        QCOMPARE(client.perform(request).body, std::string("pong"));
    }
    QCOMPARE(shop.requests().size(), size_t(2));
}

void TestDnsWarmup::failedLookupKeepsTheEntry()
{
    FakeShop shop;
    shop.route("GET", "api.m.jd.com", "/ping", pong);
    const std::string name = unknownName();
    const NetworkOptions network = reachedAs(shop, name);
    auto lookups = std::make_shared<Lookups>();
    DnsWarmup warmup(network, {"api.m.jd.com"}, resolverFor(lookups, name, shop.port()));
    warmup.refresh();

    lookups->answer = false; // the resolver does not answer this time
    warmup.refresh();

    // Two lookups prove that the second refresh did ask and got nothing. The request below then
    // succeeds only if the address from the first refresh is still cached.
    QCOMPARE(lookups->count.load(), 2);
    HttpClient client(network);
    HttpRequest request;
    request.host = "api.m.jd.com";
    request.path = "/ping";
    QCOMPARE(client.perform(request).body, std::string("pong"));
}

void TestDnsWarmup::keepWarmRefreshesInTheBackgroundWhenDue()
{
    FakeShop shop;
    const std::string name = unknownName();
    auto lookups = std::make_shared<Lookups>();
    // Keeps the first refresh under way for as long as the test needs; without it the lookup could
    // end before the second keepWarm() call.
    lookups->holdFirst = true;
    DnsWarmup recent(reachedAs(shop, name), {"api.m.jd.com"}, resolverFor(lookups, name, shop.port()),
                     std::chrono::hours(1));

    QVERIFY(recent.keepWarm());
    QVERIFY(lookups->gate.waitForArrival()); // the lookup runs on a thread of its own
    QVERIFY2(!recent.keepWarm(), "a second refresh while one is under way");
    lookups->gate.open();
    // No wait is needed after opening the gate: whether the refresh is still running or has just
    // ended, keepWarm() must return false.
    QVERIFY2(!recent.keepWarm(), "a refresh before the last one is an hour old");
    QCOMPARE(lookups->count.load(), 1);

    // Fresh counters, so the expected count of 2 covers the second warm-up alone.
    auto always = std::make_shared<Lookups>();
    DnsWarmup due(reachedAs(shop, name), {"api.m.jd.com"}, resolverFor(always, name, shop.port()),
                  std::chrono::seconds(0));
    QVERIFY(due.keepWarm());
    bool again = false; // a second one starts as soon as the first has ended
    // QTRY_VERIFY evaluates its expression repeatedly, even after it has held. The flag remembers
    // the first success and stops further keepWarm() calls, which could start a third refresh and
    // push the count past 2.
    QTRY_VERIFY(again || (again = due.keepWarm()));
    QTRY_COMPARE(always->count.load(), 2);
}

void TestDnsWarmup::numericAddressesNeedNoLookup()
{
    FakeShop shop; // its own connect-to entry names 127.0.0.1
    auto lookups = std::make_shared<Lookups>();
    DnsWarmup warmup(shop.network(), {"api.m.jd.com", "trade.jd.com"},
                     resolverFor(lookups, "127.0.0.1", shop.port()));

    // With nothing to look up, keepWarm() reports that it started no refresh. The direct refresh()
    // then checks the same on the calling thread, so the count can be read right after it.
    QVERIFY(!warmup.keepWarm());
    warmup.refresh();

    QCOMPARE(lookups->count.load(), 0);
}

void TestDnsWarmup::endingNeverWaitsForALookup()
{
    FakeShop shop;
    const std::string name = unknownName();
    auto lookups = std::make_shared<Lookups>();
    lookups->holdFirst = true;
    auto warmup = std::make_unique<DnsWarmup>(reachedAs(shop, name), std::vector<std::string>{"api.m.jd.com"},
                                              resolverFor(lookups, name, shop.port()));
    QVERIFY(warmup->keepWarm());
    QVERIFY(lookups->gate.waitForArrival());

    QElapsedTimer elapsed;
    elapsed.start();
    // The gate is still closed here, so a destructor that joined the lookup's thread would block
    // instead of returning within the second allowed below.
    warmup.reset(); // the lookup hangs, as a resolver that does not answer makes it
    QVERIFY2(elapsed.elapsed() < 1000, "ending waited for the lookup");

    // Releases the thread still held at the gate, which then finishes after its DnsWarmup is gone.
    lookups->gate.open(); // its result goes nowhere
}

QTEST_GUILESS_MAIN(TestDnsWarmup)
#include "TestDnsWarmup.moc"
