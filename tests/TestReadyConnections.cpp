#include "net/CurlConnection.h"
#include "net/ReadyConnections.h"
#include "net/TransferError.h"
#include "net/TrustStore.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "support/ShopRoad.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using SessionCall = std::function<void(Session&)>;
// QtTest can carry these types as data columns only once they are known to the meta-type system.
Q_DECLARE_METATYPE(SessionCall)
Q_DECLARE_METATYPE(ShopResponse)

namespace {

constexpr const char* API = ShopHosts::api;
constexpr const char* TRADE = ShopHosts::trade;

// Cookies the order requests carry or must not carry, beside the login.
const std::vector<std::string> EXTRA_COOKIES = {
    ".jd.com\tTRUE\t/\tFALSE\t0\t__jda\tvisit.1",
    "api.m.jd.com\tFALSE\t/api\tFALSE\t0\tapiOnly\ta1",
    ".trade.jd.com\tTRUE\t/shopping\tTRUE\t4102444800\ttradePath\tt1",
    "#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t4102444800\tpt_key\tk-9",
    ".jd.com\tTRUE\t/\tFALSE\t1000000000\texpired\tgone",
    "cart.jd.com\tFALSE\t/\tFALSE\t0\tcartOnly\tc1",
};

// A session logged in with cookies the order requests carry or must not carry,
// the payment password set, and the item in the cart.
struct OrderRoad : ShopRoad
{
    OrderRoad()
    {
        logIn(EXTRA_COOKIES);
        session().setPassword("S3cr3t-pw");
        fillCart();
    }

    ReadyConnections& ready() { return *session().sess->readyConnections(); }

    // Opens the connections to the cart and checkout hosts now.
    void openReady()
    {
        // openNow() returns with the connections made, so the counts are checked without waiting.
        // prepareOrderHosts() works in the background and needs the QTRY form.
        ready().openNow();
        QCOMPARE(ready().idleCount(API), 1);
        QCOMPARE(ready().idleCount(TRADE), 1);
    }

    HttpReply get(const std::string& host, const std::string& path, bool urgent = false)
    {
        HttpRequest request;
        request.host = host;
        request.path = path;
        request.urgent = urgent;
        request.headers = {{"User-Agent", session().userAgent}};
        return session().sess->perform(request);
    }
};

// A session that read the item page and may query the stock, logged in with
// cookies the stock query must never carry, the stock host's among them.
struct StockRoad : ShopRoad
{
    StockRoad() : ShopRoad({.parts = ShopRoad::Item})
    {
        logIn({".3.cn\tTRUE\t/\tFALSE\t4102444800\t__jdu\t16080000000001234"});
        readItem();
    }

    ReadyConnections& ready() { return *session().stockConnections(); }

    // The verdict, or the failure's text.
    QString query()
    {
        try {
            return session().getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0")
                       ? QStringLiteral("in stock")
                       : QStringLiteral("not in stock");
        } catch (const ShopError& error) {
            return QString::fromUtf8(error.what());
        }
    }
};

QStringList headerLines(const ShopRequest& request)
{
    QStringList lines;
    for (const auto& [name, value] : request.headers)
        lines << QString::fromStdString(name + ": " + value);
    return lines;
}

// Everything of a request that the shop can see.
void compareRequests(const ShopRequest& actual, const ShopRequest& expected)
{
    // The connection number is left out, since the two passes are meant to differ in it.
    QCOMPARE(actual.method, expected.method);
    QCOMPARE(actual.host, expected.host);
    QCOMPARE(actual.path, expected.path);
    QCOMPARE(actual.query, expected.query);
    QCOMPARE(headerLines(actual), headerLines(expected));
    QCOMPARE(actual.body, expected.body);
}

void compareTrails(const std::vector<ShopRequest>& actual, const std::vector<ShopRequest>& expected)
{
    // Sizes are compared first, so the loop cannot run past the end of either list.
    QCOMPARE(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        compareRequests(actual[i], expected[i]);
        // A failed QCOMPARE returns from compareRequests() only. This check stops at the first
        // differing request instead of reporting those after it.
        if (QTest::currentTestFailed())
            return;
    }
}

// What failed, and libcurl's words for it.
template <typename Call> QString failureOf(Call call)
{
    try {
        call();
    } catch (const TransferError& error) {
        return QStringLiteral("%1/%2: %3")
            .arg(int(error.kind()))
            .arg(int(error.cause()))
            .arg(QString::fromUtf8(error.what()));
    }
    return {};
}

// The bytes are the whole reply, status line included, so a row can hold forms that the
// ShopResponse builders would not write.
ShopResponse raw(const std::string& bytes, bool close = false)
{
    ShopResponse response;
    response.raw = bytes;
    response.close = close;
    return response;
}

std::string hexSize(std::size_t size)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%zx", size);
    return digits;
}

ShopResponse faulty(WireFault fault)
{
    // The body is valid JSON, so whatever goes wrong is due to the fault alone.
    ShopResponse response = ShopResponse::json(R"({"success":true,"padding":"0123456789"})");
    response.fault = fault;
    return response;
}

} // namespace

class TestReadyConnections : public QObject
{
    Q_OBJECT

private slots:
    void orderRequestsGoOutUnchanged_data();
    void orderRequestsGoOutUnchanged();
    void theOrderOpensNoConnection();
    void stockQueriesGoOutUnchanged_data();
    void stockQueriesGoOutUnchanged();
    void repliesAreReadAsLibcurlReadsThem_data();
    void repliesAreReadAsLibcurlReadsThem();
    void redirectsAreFollowedAsLibcurlFollowsThem_data();
    void redirectsAreFollowedAsLibcurlFollowsThem();
    void cookiesSetOnTheWayReachTheJar_data();
    void cookiesSetOnTheWayReachTheJar();
    void connectionClosedWhileIdleIsNotUsed();
    void connectionIdleTooLongIsNotUsed();
    void connectionTheShopClosesIsReplacedAtOnce_data();
    void connectionTheShopClosesIsReplacedAtOnce();
    void requestJustAfterTheShopClosedGoesOnAReadyConnection_data();
    void requestJustAfterTheShopClosedGoesOnAReadyConnection();
    void requestDroppedOnArrivalGoesAgainOnANewConnection();
    void untrustedShopGetsNoReadyConnection_data();
    void untrustedShopGetsNoReadyConnection();
    void abortEndsARequestOnAReadyConnection_data();
    void abortEndsARequestOnAReadyConnection();
};

void TestReadyConnections::orderRequestsGoOutUnchanged_data()
{
    QTest::addColumn<SessionCall>("call");
    // The host whose connection must be idle again after the call.
    QTest::addColumn<QString>("host");
    QTest::newRow("uncheck all") << SessionCall([](Session& s) { s.uncheckCartAll(); }) << API;
    QTest::newRow("add") << SessionCall([](Session& s) { s.addCartSku("100", 2); }) << API;
    QTest::newRow("change") << SessionCall([](Session& s) {
        s.changeCartSkuCount("100", "uuid-100", 3, "1_72_2799_0");
    }) << API;
    QTest::newRow("checkout page") << SessionCall([](Session& s) { s.getCheckoutPage(); }) << TRADE;
    QTest::newRow("submission") << SessionCall([](Session& s) { s.submitOrder(); }) << TRADE;
    QTest::newRow("invoice") << SessionCall([](Session& s) { s._saveInvoice(); }) << TRADE;
}

// The same request, once through libcurl and once on a connection opened ahead.
void TestReadyConnections::orderRequestsGoOutUnchanged()
{
    QFETCH(SessionCall, call);
    QFETCH(QString, host);
    OrderRoad f;
    f.session().getCheckoutPage(); // the submission's values
    f.shop.clearRequests();

    call(f.session());
    const std::vector<ShopRequest> throughLibcurl = f.shop.requests();
    QVERIFY(!throughLibcurl.empty());

    f.openReady();
    const int connections = f.shop.connectionCount();
    f.shop.clearRequests();
    call(f.session());
    const std::vector<ShopRequest> onReady = f.shop.requests();

    QCOMPARE(f.shop.connectionCount(), connections);
    compareRequests(onReady.back(), throughLibcurl.back());
    QCOMPARE(f.ready().idleCount(host.toStdString()), 1); // given back for the next request
}

void TestReadyConnections::theOrderOpensNoConnection()
{
    OrderRoad f;
    f.session().prepareOrderHosts(); // as a poll of the stock does
    QTRY_COMPARE(f.ready().idleCount(API), 1);
    QTRY_COMPARE(f.ready().idleCount(TRADE), 1);
    const int connections = f.shop.connectionCount();

    QVERIFY(f.session().prepareCart("100", 2, "1_72_2799_0"));
    QVERIFY(f.session().submitOrderWitchTry(3, 5));

    QCOMPARE(f.shop.connectionCount(), connections);
    QCOMPARE(f.cart().orders().size(), std::size_t(1));
    f.session().prepareOrderHosts(); // nothing to open: both are still there
    QCOMPARE(f.ready().idleCount(API), 1);
    QCOMPARE(f.ready().idleCount(TRADE), 1);
}

void TestReadyConnections::stockQueriesGoOutUnchanged_data()
{
    QTest::addColumn<bool>("redirected"); // the first query is sent on, a cookie set on the way
    QTest::newRow("the stock service, which sets a cookie") << false;
    QTest::newRow("redirected, with a cookie set on the way") << true;
}

// Two queries, once through libcurl and once on a connection opened ahead: the
// same bytes, no cookie sent or kept (but within a redirect chain, carried as
// libcurl carries it), the same verdicts.
void TestReadyConnections::stockQueriesGoOutUnchanged()
{
    QFETCH(bool, redirected);
    StockRoad throughLibcurl;
    StockRoad onReady;
    throughLibcurl.ready().stop();
    onReady.ready().openNow();
    QCOMPARE(onReady.ready().idleCount(ShopHosts::stock), 1);
    const int connections = onReady.shop.connectionCount();

    std::vector<ShopRequest> trails[2];
    QStringList verdicts[2];
    for (int side = 0; side < 2; ++side) {
        StockRoad& f = side == 0 ? throughLibcurl : onReady;
        const auto inStock = [](const ShopRequest&) {
            return ShopResponse::text(FakeShopItem::stockReply("jQuery1", 1, 33));
        };
        if (redirected) {
            auto queries = std::make_shared<std::atomic<int>>(0);
            f.shop.route("GET", ShopHosts::stock, "/stock", [queries, inStock](const ShopRequest& request) {
                if ((*queries)++ > 0)
                    return inStock(request);
                return ShopResponse::redirect("/moved?hop=1", 302).setCookie("hop=h1; Path=/");
            });
            f.shop.route("GET", ShopHosts::stock, "/moved", inStock);
        }
        const auto jarBefore = f.session().sess->jar().lines();
        verdicts[side] << f.query() << f.query();
        trails[side] = f.shop.requests();
        QCOMPARE(f.session().sess->jar().lines(), jarBefore);
    }

    QCOMPARE(verdicts[1], verdicts[0]);
    QCOMPARE(verdicts[0].first(), QStringLiteral("in stock"));
    // The callback's name is drawn anew for each query.
    for (auto& trail : trails)
        for (ShopRequest& request : trail)
            request.query = QString::fromStdString(request.query)
                                .replace(QRegularExpression(QStringLiteral("callback=jQuery[0-9]+")),
                                         QStringLiteral("callback=jQuery"))
                                .toStdString();
    compareTrails(trails[1], trails[0]);
    QCOMPARE(trails[0].size(), std::size_t(redirected ? 3 : 2));
    for (const ShopRequest& request : trails[1])
        QCOMPARE(request.header("Cookie"),
                 request.path == "/moved" ? std::optional<std::string>("hop=h1") : std::nullopt);
    // Both queries went on the connection opened ahead, given back after each.
    const auto queries = onReady.shop.requestsTo(ShopHosts::stock, "/stock");
    QCOMPARE(queries.size(), std::size_t(2));
    for (const ShopRequest& query : queries)
        QVERIFY(query.connection <= connections);
    QCOMPARE(onReady.ready().idleCount(ShopHosts::stock), 1);
}

void TestReadyConnections::repliesAreReadAsLibcurlReadsThem_data()
{
    QTest::addColumn<ShopResponse>("response");
    QTest::addColumn<bool>("reusable");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
    QTest::newRow("the shop's own") << ShopResponse::json(R"({"success":true})") << true;
    QTest::newRow("chunks") << raw(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n"
                                          "A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n")
                            << true;
    QTest::newRow("body to the end of the connection")
        << raw(head + "Connection: close\r\n\r\nall of it", true) << false;
    QTest::newRow("close after a sized body")
        << raw(head + "Content-Length: 2\r\nConnection: close\r\n\r\nok", true) << false;
    QTest::newRow("HTTP/1.0") << raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true) << false;
    QTest::newRow("interim reply first")
        << raw("HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 2\r\n\r\nok") << true;
    QTest::newRow("no content") << raw("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n") << true;
    QTest::newRow("loose header spacing")
        << raw("HTTP/1.1 404 Not Found\r\nContent-Type:\ttext/html;charset=GBK  \r\nX-Empty:\r\n"
               "Content-Length: 3\r\n\r\nabc")
        << true;
    QTest::newRow("no reason phrase") << raw("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n") << true;
    QTest::newRow("body cut off") << faulty(WireFault::CutBody) << false;
    QTest::newRow("reset before the body") << faulty(WireFault::ResetBeforeBody) << false;
    QTest::newRow("reset during the body") << faulty(WireFault::ResetDuringBody) << false;
    QTest::newRow("dripped") << faulty(WireFault::DripBody) << true;
    QTest::newRow("over 16 MiB") << ShopResponse::text(std::string(16 * 1024 * 1024 + 1, 'x')) << false;
    QTest::newRow("not HTTP") << raw("SSH-2.0-OpenSSH_9.2\r\n\r\n", true) << false;
    QTest::newRow("length as a list") << raw(head + "Content-Length: 3, 3\r\n\r\nabc") << true;
    QTest::newRow("length with junk after it") << raw(head + "Content-Length: 3x\r\n\r\nabc") << true;
    QTest::newRow("negative length") << raw(head + "Content-Length: -1\r\n\r\nabc", true) << false;
    QTest::newRow("chunk size with junk after it")
        << raw(head + "Transfer-Encoding: chunked\r\n\r\n3zz\r\nabc\r\n0\r\n\r\n") << true;
    QTest::newRow("chunk size written 0x3")
        << raw(head + "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", true) << false;
    QTest::newRow("gzip, then chunks")
        << raw(head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true) << false;
    QTest::newRow("no space after the status")
        << raw("HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok") << true;
    std::string padding;
    for (int i = 0; i < 40; ++i)
        padding += "X-Pad-" + std::to_string(i) + ": " + std::string(50 * 1024, 'p') + "\r\n";
    QTest::newRow("a header line without a colon")
        << raw(head + "Content-Length: 2\r\nNo colon here\r\n\r\nok", true) << false;
    QTest::newRow("megabytes of header lines")
        << raw(head + padding + "Content-Length: 2\r\n\r\nok", true) << false;
    std::string trailers;
    for (int i = 0; i < 100; ++i)
        trailers += "X-Trail-" + std::to_string(i) + ": " + std::string(4000, 't') + "\r\n";
    QTest::newRow("trailers past the cap on header lines")
        << raw(head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + trailers + "\r\n", true)
        << false;
}

void TestReadyConnections::repliesAreReadAsLibcurlReadsThem()
{
    QFETCH(ShopResponse, response);
    QFETCH(bool, reusable);
    OrderRoad f;
    // The same head both times: the shop's clock may turn a second between the two.
    f.shop.route("GET", API, "/reply", [response](const ShopRequest&) {
        ShopResponse fixed = response;
        fixed.headers.emplace_back("Date", "Thu, 31 Dec 2026 02:00:00 GMT");
        return fixed;
    });

    HttpReply throughLibcurl;
    const QString libcurlFailure = failureOf([&] { throughLibcurl = f.get(API, "/reply"); });
    f.openReady();
    const int connections = f.shop.connectionCount();
    HttpReply onReady;
    const QString readyFailure = failureOf([&] { onReady = f.get(API, "/reply"); });

    QCOMPARE(f.shop.connectionCount(), connections);
    QCOMPARE(readyFailure, libcurlFailure);
    QCOMPARE(onReady.status, throughLibcurl.status);
    QCOMPARE(onReady.headers, throughLibcurl.headers);
    QCOMPARE(onReady.contentType, throughLibcurl.contentType);
    QCOMPARE(onReady.body, throughLibcurl.body);
    QCOMPARE(onReady.url, throughLibcurl.url);
    QCOMPARE(f.ready().idleCount(API), reusable ? 1 : 0);
}

void TestReadyConnections::redirectsAreFollowedAsLibcurlFollowsThem_data()
{
    QTest::addColumn<SessionCall>("call");
    QTest::addColumn<QString>("what");
    QTest::addColumn<ShopResponse>("redirect");
    QTest::addColumn<bool>("outcomeUnknown"); // the submission arrived, and the way on is refused
    const SessionCall page = [](Session& s) { s.getCheckoutPage(); };
    const SessionCall submit = [](Session& s) { s.submitOrder(); };
    QTest::newRow("checkout page to the login page")
        << page << FakeShopCart::CHECKOUT_PATH
        << ShopResponse::redirect(
               "https://passport.jd.com/new/login.aspx?ReturnUrl=https%3A%2F%2Ftrade.jd.com%2F")
        << false;
    QTest::newRow("submission, 302 to a path")
        << submit << FakeShopCart::SUBMIT_PATH << ShopResponse::redirect("/shopping/order/done.action", 302)
        << false;
    QTest::newRow("submission, 303") << submit << FakeShopCart::SUBMIT_PATH
                                     << ShopResponse::redirect(
                                            "https://trade.jd.com/shopping/order/done.action", 303)
                                     << false;
    QTest::newRow("submission, 307 to another host")
        << submit << FakeShopCart::SUBMIT_PATH
        << ShopResponse::redirect("https://order.jd.com/done.action", 307) << false;
    QTest::newRow("submission, 308 to a relative path")
        << submit << FakeShopCart::SUBMIT_PATH << ShopResponse::redirect("done.action?x=a b", 308) << false;
    QTest::newRow("submission, 302 to plain HTTP")
        << submit << FakeShopCart::SUBMIT_PATH << ShopResponse::redirect("http://trade.jd.com/", 302) << true;
}

void TestReadyConnections::redirectsAreFollowedAsLibcurlFollowsThem()
{
    QFETCH(SessionCall, call);
    QFETCH(QString, what);
    QFETCH(ShopResponse, redirect);
    QFETCH(bool, outcomeUnknown);
    OrderRoad f;
    const auto callAndSeeUnknown = [&call](Session& session) {
        try {
            call(session);
        } catch (const ShopError& e) {
            return e.kind() == ShopError::Kind::OutcomeUnknown;
        }
        return false;
    };
    const auto done = [](const ShopRequest&) { return ShopResponse::html("<html>done</html>"); };
    for (const char* method : {"GET", "POST"}) {
        f.shop.route(method, "passport.jd.com", "/new/login.aspx", done);
        f.shop.route(method, TRADE, "/shopping/order/done.action", done);
        f.shop.route(method, "order.jd.com", "/done.action", done);
    }
    f.session().getCheckoutPage();
    f.shop.clearRequests();

    f.cart().answerNext(what.toStdString(), redirect);
    QCOMPARE(callAndSeeUnknown(f.session()), outcomeUnknown);
    const std::vector<ShopRequest> throughLibcurl = f.shop.requests();
    QVERIFY(throughLibcurl.size() >= 1);

    f.openReady();
    f.shop.clearRequests();
    f.cart().answerNext(what.toStdString(), redirect);
    QCOMPARE(callAndSeeUnknown(f.session()), outcomeUnknown);
    compareTrails(f.shop.requests(), throughLibcurl);
}

void TestReadyConnections::cookiesSetOnTheWayReachTheJar_data()
{
    QTest::addColumn<ShopResponse>("response");
    const std::string ok = R"({"success":true,"resultData":{"cartInfo":null}})";
    QTest::newRow("a new cookie") << ShopResponse::json(ok).setCookie("cartToken=n1; Path=/");
    QTest::newRow("for the whole shop") << ShopResponse::json(ok).setCookie("wide=w; Domain=.jd.com; Secure");
    QTest::newRow("a replaced one") << ShopResponse::json(ok).setCookie(
        "__jda=visit.2; Domain=jd.com; Path=/");
    QTest::newRow("a removed one") << ShopResponse::json(ok).setCookie(
        "__jda=; Domain=.jd.com; Path=/; Max-Age=0");
    QTest::newRow("several") << ShopResponse::json(ok)
                                    .setCookie("a=1")
                                    .setCookie("b=2; HttpOnly")
                                    .setCookie("apiOnly=; Max-Age=0; Path=/api");
    QTest::newRow("on the way to a redirect")
        << ShopResponse::redirect("/api?again=1", 302).setCookie("hop=1");
    ShopResponse interim;
    interim.raw = "HTTP/1.1 100 Continue\r\nSet-Cookie: early=1; Path=/\r\n\r\nHTTP/1.1 200 OK\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(ok.size()) + "\r\n\r\n" + ok;
    QTest::newRow("in an interim reply") << interim;
    ShopResponse trailer;
    trailer.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  hexSize(ok.size()) + "\r\n" + ok + "\r\n0\r\nSet-Cookie: late=1; Path=/\r\n\r\n";
    QTest::newRow("in a chunked trailer") << trailer;
}

// The jar after a reply that sets cookies is the same as after libcurl read it.
void TestReadyConnections::cookiesSetOnTheWayReachTheJar()
{
    QFETCH(ShopResponse, response);
    OrderRoad throughLibcurl;
    OrderRoad onReady;
    onReady.openReady();
    for (OrderRoad* f : {&throughLibcurl, &onReady}) {
        f->cart().answerNext("pcCart_jc_cartUnCheckAll", response);
        try {
            f->session().uncheckCartAll();
        } catch (const ShopError&) {
        }
    }
    QCOMPARE(onReady.ready().idleCount(API), 1); // the request went on the ready connection, and back
    // Both leave the jar as libcurl would, but for cookies long expired: never
    // sent either way, kept by the jar through libcurl, dropped on the ready path.
    const auto live = [](std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& line) {
            const QStringList fields = QString::fromStdString(line).split(QLatin1Char('\t'));
            const qint64 expiry = fields.value(4).toLongLong();
            return expiry != 0 && expiry < std::time(nullptr);
        });
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    QCOMPARE(live(onReady.session().sess->jar().lines()), live(throughLibcurl.session().sess->jar().lines()));

    // The next request carries what the reply set, as libcurl's next one does.
    for (OrderRoad* f : {&throughLibcurl, &onReady}) {
        f->shop.clearRequests();
        f->session().uncheckCartAll();
    }
    QCOMPARE(onReady.shop.requests().back().header("Cookie"),
             throughLibcurl.shop.requests().back().header("Cookie"));
    QVERIFY(onReady.shop.requests().back().header("Cookie").has_value());
}

void TestReadyConnections::connectionClosedWhileIdleIsNotUsed()
{
    OrderRoad f;
    f.openReady();
    f.shop.closeConnections(); // the shop's idle time-out
    f.shop.clearRequests();

    QVERIFY(f.session().uncheckCartAll().status == 200);
    QCOMPARE(f.shop.requests().size(), std::size_t(1));
    QCOMPARE(f.ready().idleCount(API), 0);

    f.session().prepareOrderHosts(); // the next poll opens new ones
    QTRY_COMPARE(f.ready().idleCount(API), 1);
    QTRY_COMPARE(f.ready().idleCount(TRADE), 1);
}

// A router may have forgotten it: the request would go nowhere.
void TestReadyConnections::connectionIdleTooLongIsNotUsed()
{
    FakeShop shop;
    const NetworkOptions network = shop.network();
    ReadyConnections ready(network, {API}, TrustStore::forFile(network.caFile), std::chrono::seconds(5),
                           std::chrono::seconds(20), std::chrono::seconds(0));
    ready.openNow();
    QCOMPARE(shop.connectionCount(), 1);

    QVERIFY(!ready.take(API));
    ready.openNow(); // replaced at the next top-up
    QCOMPARE(shop.connectionCount(), 2);
}

void TestReadyConnections::connectionTheShopClosesIsReplacedAtOnce_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("cart") << API;
    QTest::newRow("checkout") << TRADE;
    QTest::newRow("stock") << QString::fromLatin1(ShopHosts::stock);
}

// A shop with a keepalive time-out, and no request at all: each close is
// noticed as it comes, and a new connection opens before the next close.
void TestReadyConnections::connectionTheShopClosesIsReplacedAtOnce()
{
    QFETCH(QString, host);
    const std::string name = host.toStdString();
    FakeShop shop;
    shop.closeIdleAfter(std::chrono::milliseconds(300));
    const NetworkOptions network = shop.network();
    ReadyConnections ready(network, {name}, TrustStore::forFile(network.caFile), std::chrono::seconds(5));
    ready.keepOpen();

    constexpr std::size_t CLOSES = 4;
    QTRY_VERIFY_WITH_TIMEOUT(shop.idleClosings().size() >= CLOSES + 1, 10000);
    const auto closings = shop.idleClosings();
    const auto opened = shop.connectionTimes();
    for (std::size_t k = 0; k < CLOSES; ++k) {
        const auto reopened = std::any_of(opened.begin(), opened.end(), [&](const ShopConnectionTimes& c) {
            return c.accepted > closings[k].second && c.accepted < closings[k + 1].second;
        });
        QVERIFY2(reopened, qPrintable(QStringLiteral("after close %1").arg(k + 1)));
    }
    QTRY_VERIFY(ready.idleCount(name) >= 1);
    QVERIFY(shop.requests().empty());
}

void TestReadyConnections::requestJustAfterTheShopClosedGoesOnAReadyConnection_data()
{
    QTest::addColumn<SessionCall>("call");
    QTest::addColumn<QString>("host");
    QTest::newRow("uncheck all") << SessionCall([](Session& s) { s.uncheckCartAll(); }) << API;
    QTest::newRow("checkout page") << SessionCall([](Session& s) { s.getCheckoutPage(); }) << TRADE;
}

// The shop has just closed one of the host's connections and no new one can
// open: the request still goes on a connection opened ahead, the second one,
// which the shop closes half its time-out later.
void TestReadyConnections::requestJustAfterTheShopClosedGoesOnAReadyConnection()
{
    QFETCH(SessionCall, call);
    QFETCH(QString, host);
    const std::string name = host.toStdString();
    OrderRoad f;
    f.shop.closeIdleAfter(std::chrono::seconds(1));
    f.session().prepareOrderHosts();
    // The first close shows the time-out; the second connection follows half of it later.
    QTRY_VERIFY_WITH_TIMEOUT(f.ready().idleCount(name) == 2, 10000);
    f.shop.failNextHandshakes(FakeShop::HandshakeFault::AbortMidway, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(f.ready().idleCount(name), 1, 10000); // the shop closed one
    const auto closed = std::chrono::steady_clock::now();
    const std::size_t handshakes = f.shop.connectionTimes().size();
    f.shop.clearRequests();

    call(f.session());

    const auto requests = f.shop.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    const auto opened = f.shop.connectionTimes();
    QCOMPARE(opened.size(), handshakes);
    const auto carrier = std::find_if(opened.begin(), opened.end(), [&](const ShopConnectionTimes& c) {
        return c.connection == requests.front().connection;
    });
    QVERIFY(carrier != opened.end());
    QVERIFY(carrier->established < closed);
    f.shop.failNextHandshakes(FakeShop::HandshakeFault::AbortMidway, 0);
}

// As libcurl does with a connection it reused: the connection may have been
// closed just as the request arrived, and the shop saw nothing of it. A page
// read is safe to ask for again; an order is not (see TestSessionCheckout).
void TestReadyConnections::requestDroppedOnArrivalGoesAgainOnANewConnection()
{
    OrderRoad f;
    f.session().getCheckoutPage();
    f.openReady();
    const int connections = f.shop.connectionCount();
    ShopResponse hangUp;
    hangUp.hangUp = true;
    f.cart().answerNext(FakeShopCart::CHECKOUT_PATH, hangUp);
    f.session().eid.reset();

    f.session().getCheckoutPage();

    const auto reads = f.shop.requestsTo(TRADE, FakeShopCart::CHECKOUT_PATH);
    QCOMPARE(reads.size(), std::size_t(3));
    QVERIFY(reads[2].connection != reads[1].connection);
    QVERIFY(reads[1].connection <= connections);
    QVERIFY(f.session().eid);
}

void TestReadyConnections::untrustedShopGetsNoReadyConnection_data()
{
    QTest::addColumn<bool>("wrongCa");
    QTest::newRow("a CA that did not sign the shop's certificate") << true;
    QTest::newRow("a certificate for another host") << false;
}

void TestReadyConnections::untrustedShopGetsNoReadyConnection()
{
    QFETCH(bool, wrongCa);
    ShopRoad road{{.loggedIn = false, .session = false}};
    SessionEnvironment environment = road.environment();
    if (wrongCa)
        environment.network = road.shop.networkWithWrongCa();
    Session& session = road.openSession(environment);
    if (!wrongCa)
        road.shop.failNextHandshakes(FakeShop::HandshakeFault::OtherHostCert, 2);

    session.sess->readyConnections()->openNow();

    QCOMPARE(session.sess->readyConnections()->idleCount(API), 0);
    QCOMPARE(session.sess->readyConnections()->idleCount(TRADE), 0);
    QVERIFY(road.shop.requests().empty());
}

void TestReadyConnections::abortEndsARequestOnAReadyConnection_data()
{
    QTest::addColumn<bool>("urgent");
    QTest::newRow("waiting asleep") << false;
    // An order's request waits awake at first: the abort ends that too.
    QTest::newRow("waiting awake") << true;
}

void TestReadyConnections::abortEndsARequestOnAReadyConnection()
{
    QFETCH(bool, urgent);
    OrderRoad f;
    f.shop.route("GET", API, "/stall", [](const ShopRequest&) {
        ShopResponse response;
        response.stall = true;
        return response;
    });
    f.openReady();
    const int connections = f.shop.connectionCount();

    QString failure;
    std::thread request([&] { failure = failureOf([&] { f.get(API, "/stall", urgent); }); });
    QTRY_COMPARE(f.shop.requestsTo(API, "/stall").size(), std::size_t(1));
    QElapsedTimer timer;
    timer.start();
    f.session().abort();
    request.join();

    QCOMPARE(failure, failureOf([] {
                 throw TransferError(TransferError::Kind::Failed, TransferError::Cause::Aborted);
             }));
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(f.shop.connectionCount(), connections);
}

QTEST_GUILESS_MAIN(TestReadyConnections)
#include "TestReadyConnections.moc"
