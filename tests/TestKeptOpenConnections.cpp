#include "net/DnsWarmup.h"
#include "net/ReadyConnections.h"
#include "net/TcpLiveness.h"
#include "net/TrustStore.h"
#include "shop/ShopHosts.h"
#include "support/ConnectProxy.h"
#include "support/ShopRoad.h"
#include "support/StallingRelay.h"

#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr const char* API = ShopHosts::api;
constexpr const char* TRADE = ShopHosts::trade;
constexpr const char* STOCK = ShopHosts::stock;
const std::string SKU = FakeShopItem::SKU;

// The item and the cart, the test's session made after its network is set.
const ShopRoad::Options WHOLE_SHOP{.parts = ShopRoad::Item | ShopRoad::Cart, .session = false};
// A shop that knows no path, and a session not logged in.
const ShopRoad::Options BARE_SHOP{.parts = ShopRoad::NoPart, .loggedIn = false};

} // namespace

class TestKeptOpenConnections : public QObject
{
    Q_OBJECT

private slots:
    void orderGoesThroughWhenTheIdlePathDied_data();
    void orderGoesThroughWhenTheIdlePathDied();
    void idleConnectionsCloseWhenThePurchaseEnds();
    void readyConnectionsShakeHandsAsLibcurl_data();
    void readyConnectionsShakeHandsAsLibcurl();
    void everyConnectionTakesTheUsersProxy_data();
    void everyConnectionTakesTheUsersProxy();
    void readyConnectionOpensPastABlackHoledAddress();
};

void TestKeptOpenConnections::orderGoesThroughWhenTheIdlePathDied_data()
{
    QTest::addColumn<bool>("suspend");
    QTest::newRow("the path died while the connections were idle") << false;
    QTest::newRow("the same, and the machine slept") << true;
}

// The connections opened ahead sit on a path that stopped carrying anything,
// both ways, without a word to either end; then the item comes in stock.
void TestKeptOpenConnections::orderGoesThroughWhenTheIdlePathDied()
{
    QFETCH(bool, suspend);
    ShopRoad road{WHOLE_SHOP};
    road.offerItem();
    road.fillCart();
    StallingRelay relay(road.shop.port());
    NetworkOptions network = road.shop.network();
    network.connectTo = {"::127.0.0.1:" + std::to_string(relay.port())};
    // Shorter than the program's, so that the test is quick; the first pass
    // then takes three of these (the stock host's, the cart's and the checkout's).
    network.keptOpenReplyWithin = std::chrono::milliseconds(500);
    std::atomic<std::int64_t> asleep{0};
    network.idleClock = [&asleep] {
        return TcpLiveness::bootTime() + std::chrono::nanoseconds(asleep.load());
    };
    SessionEnvironment environment = road.environment();
    environment.network = network;
    Session& session = road.openSession(environment);
    road.logIn();
    session.fetchItemDetail(SKU);
    road.openOrderConnections();

    relay.stall();
    const std::size_t heldBefore = relay.bytesHeld(); // the end of a handshake, say
    if (suspend)
        asleep = std::chrono::nanoseconds(std::chrono::hours(2)).count();
    QElapsedTimer sinceInStock;
    sinceInStock.start();
    QVERIFY(session.getItemStock(SKU, 1, "1_72_2799_0"));
    QVERIFY(session.prepareCart("100", 2, "1_72_2799_0"));
    QVERIFY(session.submitOrderWitchTry(3, 5));

    QVERIFY2(sinceInStock.elapsed() < 30000, qPrintable(QString::number(sinceInStock.elapsed())));
    QCOMPARE(road.cart().orders().size(), std::size_t(1));
    QCOMPARE(road.submissions().size(), std::size_t(1));
    // After a suspend the idle connections are too old to be tried at all:
    // nothing but their closing alerts goes into the dead path, no request.
    constexpr std::size_t CLOSING_ALERTS = 3 * 24;
    QCOMPARE(relay.bytesHeld() > heldBefore + CLOSING_ALERTS, !suspend);
}

// Left open, they would wait half-closed by the shop until the next purchase.
void TestKeptOpenConnections::idleConnectionsCloseWhenThePurchaseEnds()
{
    ShopRoad road{BARE_SHOP};
    Session& session = road.session();
    session.stockConnections()->openNow();
    session.sess->readyConnections()->openNow();
    QCOMPARE(road.shop.openConnectionCount(), 3);

    session.closeOrderHosts();

    QCOMPARE(session.stockConnections()->idleCount(STOCK), 0);
    QCOMPARE(session.sess->readyConnections()->idleCount(API), 0);
    QCOMPARE(session.sess->readyConnections()->idleCount(TRADE), 0);
    QTRY_COMPARE(road.shop.openConnectionCount(), 0);
}

void TestKeptOpenConnections::readyConnectionsShakeHandsAsLibcurl_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("cart") << API;
    QTest::newRow("checkout") << TRADE;
    QTest::newRow("stock") << STOCK;
}

// The shop sees one TLS client, whether a connection was opened ahead or not.
void TestKeptOpenConnections::readyConnectionsShakeHandsAsLibcurl()
{
    QFETCH(QString, host);
    ShopRoad road{BARE_SHOP};
    Session& session = road.session();
    HttpRequest request;
    request.host = host.toStdString();
    request.path = "/";
    session.sess->perform(request);
    // The stock host's is the client's outside the session, which sends no cookies.
    const bool stock = request.host == STOCK;
    (stock ? session.stockConnections() : session.sess->readyConnections())->openNow();

    const auto hellos = road.shop.clientHellos();
    QCOMPARE(hellos.size(), std::size_t(stock ? 2 : 3));
    const auto throughLibcurl = hellos[0];
    const auto ready = std::find_if(hellos.begin() + 1, hellos.end(),
                                    [&](const ShopClientHello& hello) { return hello.host == request.host; });
    QVERIFY(ready != hellos.end());
    QCOMPARE(throughLibcurl.host, request.host);
    QCOMPARE(ready->alpn, throughLibcurl.alpn);
    QCOMPARE(ready->cipherSuites, throughLibcurl.cipherSuites);
    QCOMPARE(ready->groups, throughLibcurl.groups);
    QCOMPARE(ready->extensions, throughLibcurl.extensions);
    QVERIFY(*ready == throughLibcurl);
}

void TestKeptOpenConnections::everyConnectionTakesTheUsersProxy_data()
{
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<bool>("throughProxy");
    QTest::newRow("https_proxy") << QByteArray() << true;
    QTest::newRow("https_proxy, no_proxy naming the shop's domains")
        << QByteArrayLiteral("jd.com,3.cn") << false;
}

// The login cookies and the payment password leave from where the rest of the session does.
void TestKeptOpenConnections::everyConnectionTakesTheUsersProxy()
{
    QFETCH(QByteArray, noProxy);
    QFETCH(bool, throughProxy);
    ConnectProxy proxy;
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    struct Environment
    {
        Environment(const QByteArray& proxy, const QByteArray& noProxy)
        {
            qputenv("https_proxy", proxy);
            if (!noProxy.isEmpty())
                qputenv("no_proxy", noProxy);
        }
        ~Environment()
        {
            qunsetenv("https_proxy");
            qunsetenv("no_proxy");
        }
    } environment(proxyUrl, noProxy);
    ShopRoad road{WHOLE_SHOP};
    road.offerItem();
    road.fillCart();
    Session& session = road.openSession();
    road.logIn();
    session.fetchItemDetail(SKU);
    road.openOrderConnections();

    QVERIFY(session.getItemStock(SKU, 1, "1_72_2799_0"));
    QVERIFY(session.prepareCart("100", 2, "1_72_2799_0"));
    QVERIFY(session.submitOrderWitchTry(3, 5));

    QCOMPARE(road.cart().orders().size(), std::size_t(1));
    QVERIFY(road.shop.connectionCount() >= 2);
    QCOMPARE(proxy.tunnels(), throughProxy ? road.shop.connectionCount() : 0);
}

// A broken IPv6 address listed first, whose connection attempts go unanswered:
// the families race as for every libcurl connection, and the opening, given
// less time than a lone attempt at the first address would take, succeeds.
void TestKeptOpenConnections::readyConnectionOpensPastABlackHoledAddress()
{
    FakeShop shop;
    // A listener that never accepts: once its queue is full, the kernel drops every SYN.
    const int hole = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(hole, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(shop.port()));
    QVERIFY(::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(hole, 0) == 0);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    NetworkOptions network = shop.network();
    network.connectTo = {"::black-holed.test:" + std::to_string(shop.port())};
    DnsWarmup names(network, {API}, [](const std::string&, int) {
        return std::vector<std::string>{"::1", "127.0.0.1"};
    });
    names.refresh();
    ReadyConnections ready(network, {API}, TrustStore::forFile(network.caFile), std::chrono::seconds(2));
    ready.openNow();

    QCOMPARE(ready.idleCount(API), 1);
    for (const int fd : queued)
        ::close(fd);
    ::close(hole);
}

QTEST_GUILESS_MAIN(TestKeptOpenConnections)
#include "TestKeptOpenConnections.moc"
