#include "shop/ShopError.h"
#include "support/ShopRoad.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

const std::string SKU = FakeShopItem::SKU;

// Lines in the Netscape cookie format, with tabs between the fields. The .3.cn cookie matches the
// stock host, so a query that used the jar would send it.
const std::vector<std::string> LOGIN_COOKIES = {
    "#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t2000000000\tthor\tLOGIN0123456789ABCDEF",
    ".jd.com\tTRUE\t/\tFALSE\t2000000000\tpin\tjd_user",
    ".3.cn\tTRUE\t/\tFALSE\t2000000000\t__jdu\t16080000000001234",
};

// A loopback port that nothing listens on.
int closedPort()
{
    // The zeroed address asks for port 0, which lets the system choose a free port, and
    // getsockname() tells which one. The socket never listens and is closed again, so a connection
    // to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The item pages and the stock service, with a session that is not logged in.
const ShopRoad::Options STOCK{.parts = ShopRoad::Item, .loggedIn = false};

// Parses the text as JSON, so a row also chooses the type: 1 gives a number, "1" in quotes a
// string, null a JSON null. Empty text gives nullopt, which leaves the member out.
std::optional<nlohmann::json> member(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    return nlohmann::json::parse(text.toStdString());
}

// Writes kind only when the call throws. When it returns, the marker text comes back and kind
// keeps the caller's value.
QString failureOf(const std::function<void()>& call, ShopError::Kind* kind = nullptr)
{
    try {
        call();
    } catch (const ShopError& e) {
        if (kind)
            *kind = e.kind();
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(no failure)");
}

} // namespace

class TestSessionStock : public QObject
{
    Q_OBJECT

private slots:
    void neverFetchedSkuAsksNothing();
    void stockStates_data();
    void stockStates();
    void queryFieldsAndHeaders();
    void refererNamesTheEncodedItemPage_data();
    void refererNamesTheEncodedItemPage();
    void unreadableReplyIsDescribed_data();
    void unreadableReplyIsDescribed();
    void stallingServiceTimesOut();
    void refusedConnection();
    void brokenOffReply();
    void noCookiesEvenWhenLoggedIn();
};

void TestSessionStock::neverFetchedSkuAsksNothing()
{
    ShopRoad road{STOCK};
    road.readItem();
    QVERIFY(!road.session().getItemStock("100000000001", 1, "1_72_2799_0"));
    QVERIFY(road.shop.requests().empty());
}

void TestSessionStock::stockStates_data()
{
    // JSON text of each member; empty leaves it out.
    QTest::addColumn<QString>("skuState");
    QTest::addColumn<QString>("stockState");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("available");
    // Available means that skuState is the number 1 and StockState is 33 or 40. The pairs 1/34,
    // 1/36, 0/33 and 2/40 are not.
    QTest::newRow("1/33 in stock") << "1"
                                   << "33" << 200 << true;
    QTest::newRow("1/40 can be delivered") << "1"
                                           << "40" << 200 << true;
    QTest::newRow("1/34 out of stock") << "1"
                                       << "34" << 200 << false;
    QTest::newRow("1/36 pre-order") << "1"
                                    << "36" << 200 << false;
    QTest::newRow("0/33 off the shelf") << "0"
                                        << "33" << 200 << false;
    QTest::newRow("2/40") << "2"
                          << "40" << 200 << false;
    // Numbers compare by value, so 1.0 and 33.0 pass. Text, true, null and missing members give
    // false and do not throw, because the stock object itself is there.
    QTest::newRow("numbers written as decimals") << "1.0"
                                                 << "33.0" << 200 << true;
    QTest::newRow("skuState as text") << "\"1\""
                                      << "33" << 200 << false;
    QTest::newRow("StockState as text") << "1"
                                        << "\"33\"" << 200 << false;
    QTest::newRow("skuState true") << "true"
                                   << "33" << 200 << false;
    QTest::newRow("skuState null") << "null"
                                   << "33" << 200 << false;
    QTest::newRow("skuState missing") << ""
                                      << "33" << 200 << false;
    QTest::newRow("StockState missing") << "1"
                                        << "" << 200 << false;
    QTest::newRow("both missing") << ""
                                  << "" << 200 << false;
    // The HTTP status plays no part: 500 with 1/33 is available, 500 with 1/34 is not.
    QTest::newRow("status 500 reporting 1/33") << "1"
                                               << "33" << 500 << true;
    QTest::newRow("status 404 reporting 1/40") << "1"
                                               << "40" << 404 << true;
    QTest::newRow("status 500 reporting 1/34") << "1"
                                               << "34" << 500 << false;
}

void TestSessionStock::stockStates()
{
    QFETCH(QString, skuState);
    QFETCH(QString, stockState);
    QFETCH(int, status);
    QFETCH(bool, available);
    ShopRoad road{STOCK};
    road.readItem();
    road.item().setStock(member(skuState), member(stockState), status);

    QCOMPARE(road.session().getItemStock(SKU, 1, "1_72_2799_0"), available);
    QCOMPARE(road.stockQueries().size(), std::size_t(1));
}

void TestSessionStock::queryFieldsAndHeaders()
{
    ShopRoad road{STOCK};
    road.readItem();
    const std::int64_t start = road.clock.epochMilliseconds();
    road.session().getItemStock(SKU, 2, "1_72_2799_0");
    road.clock.advance(3.25);
    road.session().getItemStock(SKU, 1, "1_72_2799_0");

    const auto requests = road.stockQueries();
    QCOMPARE(requests.size(), std::size_t(2));
    const ShopRequest& first = requests[0];
    QCOMPARE(first.queryKeys(), (std::vector<std::string>{"skuId", "buyNum", "area", "ch", "_", "callback",
                                                          "extraParam", "cat", "venderId"}));
    QCOMPARE(first.queryValue("skuId"), std::optional(SKU));
    QCOMPARE(first.queryValue("buyNum"), std::optional<std::string>("2"));
    QCOMPARE(first.queryValue("area"), std::optional<std::string>("1_72_2799_0"));
    QCOMPARE(first.queryValue("ch"), std::optional<std::string>("1"));
    QCOMPARE(first.queryValue("_"), std::optional(std::to_string(start)));
    QVERIFY(QRegularExpression(QStringLiteral("^jQuery[1-9][0-9]{6}$"))
                .match(QString::fromStdString(first.queryValue("callback").value_or("")))
                .hasMatch());
    QCOMPARE(first.queryValue("extraParam"), std::optional<std::string>(R"({"originid":"1"})"));
    QCOMPARE(first.queryValue("cat"), std::optional<std::string>(FakeShopItem::CAT_ID));
    QCOMPARE(first.queryValue("venderId"), std::optional<std::string>(FakeShopItem::VENDER_ID));

    // Header names as the shop sees them, in the order sent.
    std::vector<std::string> names;
    for (const auto& [name, value] : first.headers)
        if (name == "User-Agent" || name == "Referer" || name == "Cookie")
            names.push_back(name);
    QCOMPARE(names, (std::vector<std::string>{"User-Agent", "Referer"}));
    QCOMPARE(first.header("User-Agent"), std::optional<std::string>(DEFAULT_USER_AGENT));
    QCOMPARE(first.header("Referer"), std::optional<std::string>("https://item.jd.com/100012043978.html"));

    // Each query takes the time anew.
    const ShopRequest& second = requests[1];
    QCOMPARE(second.queryValue("buyNum"), std::optional<std::string>("1"));
    QCOMPARE(second.queryValue("_"), std::optional(std::to_string(start + 3250)));
}

void TestSessionStock::refererNamesTheEncodedItemPage_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("segment");
    QTest::newRow("digits unchanged") << "100012043978"
                                      << "100012043978";
    // The line break reaches the Referer as %0D%0A and stays part of its value, so no X-Evil
    // header appears.
    QTest::newRow("header injection") << "1\r\nX-Evil: yes"
                                      << "1%0D%0AX-Evil%3A%20yes";
    QTest::newRow("path and query") << "1/../x?y=1 z"
                                    << "1%2F..%2Fx%3Fy%3D1%20z";
}

void TestSessionStock::refererNamesTheEncodedItemPage()
{
    QFETCH(QString, sku);
    QFETCH(QString, segment);
    ShopRoad road{STOCK};
    road.readItem();
    road.item().setItemPage(segment.toStdString());
    road.session().fetchItemDetail(sku.toStdString());

    road.session().getItemStock(sku.toStdString(), 1, "1_72_2799_0");

    const auto requests = road.stockQueries();
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(requests[0].header("Referer").value_or("")),
             QLatin1String("https://item.jd.com/") + segment + QLatin1String(".html"));
    QCOMPARE(QString::fromStdString(requests[0].queryValue("skuId").value_or("")), sku);
    QCOMPARE(requests[0].header("X-Evil"), std::nullopt);
}

// A busy page of the shop, as big as it comes.
QString busyPage(int bytes)
{
    const QString head =
        QStringLiteral("<!DOCTYPE html><html><head><title>京东</title><style>body{margin:0}</style>"
                       "</head><body><p>系统繁忙，请稍后再试</p>");
    const QString tail = QStringLiteral("</body></html>");
    const int headBytes = int(FakeShopItem::toGbk(head.toStdString()).size());
    return head + QString(bytes - headBytes - int(tail.size()), QLatin1Char('x')) + tail;
}

// The text tells what came back, its status and its size, and quotes none of
// it: not a page of hundreds of kilobytes, not a cookie the shop echoed.
void TestSessionStock::unreadableReplyIsDescribed_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected"); // after "查询 100012043978 库存信息发生异常："

    const QString notStock = QStringLiteral("，不是库存数据");
    QTest::newRow("busy page, 200 KB")
        << busyPage(200 * 1024) << 200
        << QStringLiteral("库存接口返回了网页（HTTP 200，约 200 KB）") + notStock;
    QTest::newRow("busy page, 2 KB, 503")
        << busyPage(2 * 1024) << 503 << QStringLiteral("库存接口返回了网页（HTTP 503，约 2 KB）") + notStock;
    QTest::newRow("busy page, 15 MiB")
        << busyPage(15 * 1024 * 1024) << 200
        << QStringLiteral("库存接口返回了网页（HTTP 200，约 15.0 MB）") + notStock;
    QTest::newRow("small error page") << "<html><body>系统繁忙，请稍后再试</body></html>" << 502
                                      << QStringLiteral("库存接口返回了网页（HTTP 502，46 字节）") + notStock;
    QTest::newRow("empty") << "" << 200 << QStringLiteral("库存接口返回了空回复（HTTP 200）") + notStock;
    QTest::newRow("white space") << " \r\n " << 200
                                 << QStringLiteral("库存接口返回了空白回复（HTTP 200，4 字节）") + notStock;
    QTest::newRow("plain text") << "系统繁忙 thor=COOKIE-VALUE-0123456789" << 429
                                << QStringLiteral("库存接口返回了一段文字（HTTP 429，37 字节）") + notStock;
    QTest::newRow("broken JSON holding a cookie value")
        << R"(jQuery4410339({"stock":{"skuState":1,"echo":"thor=COOKIE-VALUE-0123456789",}}))" << 200
        << QStringLiteral(
               "库存接口的回复（HTTP 200，78 字节）无法读取：回复不是有效的 JSON: "
               "[json.exception.parse_error.101] 在第 76 字节：syntax error while parsing object key - "
               "unexpected '}'; expected string literal");
    QTest::newRow("cookie value in a bad literal")
        << R"(jQuery4410339({"stock":{"skuState":COOKIE-VALUE-0123456789}}))" << 200
        << QStringLiteral("库存接口的回复（HTTP 200，61 字节）无法读取：回复不是有效的 JSON: "
                          "[json.exception.parse_error.101] 在第 36 字节：syntax error while parsing value - "
                          "invalid literal");
    QTest::newRow("no stock object")
        << R"(jQuery4410339({"choseSuit":[],"msg":"参数错误"}))" << 200
        << QStringLiteral("库存接口的回复（HTTP 200，48 字节）无法读取：回复中没有 stock 对象");
    QTest::newRow("stock a list")
        << R"(jQuery4410339({"stock":[1,33]}))" << 200
        << QStringLiteral("库存接口的回复（HTTP 200，31 字节）无法读取：回复中没有 stock 对象");
}

void TestSessionStock::unreadableReplyIsDescribed()
{
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, expected);
    ShopRoad road{STOCK};
    road.readItem();
    road.item().setStockBody(body.toStdString(), status);

    ShopError::Kind kind{};
    const QString message = failureOf([&] { road.session().getItemStock(SKU, 1, "1_72_2799_0"); }, &kind);

    QVERIFY2(message == QStringLiteral("查询 100012043978 库存信息发生异常：") + expected,
             qPrintable(message));
    QCOMPARE(kind, ShopError::Kind::Parse);
    QVERIFY2(message.size() <= 200, qPrintable(message));
    QVERIFY(!message.contains(QStringLiteral("COOKIE-VALUE")));
    QVERIFY(!message.contains(QStringLiteral("系统繁忙")));
}

void TestSessionStock::stallingServiceTimesOut()
{
    ShopRoad road{STOCK};
    road.readItem();
    road.session().timeout = 1;
    road.item().stallStock();

    QElapsedTimer elapsed;
    elapsed.start();
    ShopError::Kind kind{};
    const QString message = failureOf([&] { road.session().getItemStock(SKU, 1, "1_72_2799_0"); }, &kind);

    QCOMPARE(message, QStringLiteral("查询 100012043978 库存信息超时(1s)"));
    QCOMPARE(kind, ShopError::Kind::Timeout);
    QVERIFY2(elapsed.elapsed() < 4000, "the wait for data is not bounded by the time-out");

    // The next pass gets its answer.
    road.item().setStock(1, 33);
    QVERIFY(road.session().getItemStock(SKU, 1, "1_72_2799_0"));
}

void TestSessionStock::refusedConnection()
{
    // The item host reaches the fake shop, the stock host a port nothing listens on.
    ShopRoad road{{.parts = ShopRoad::Item, .loggedIn = false, .session = false}};
    NetworkOptions network;
    network.connectTo = {"item.jd.com:443:127.0.0.1:" + std::to_string(road.shop.port()),
                         "c0.3.cn:443:127.0.0.1:" + std::to_string(closedPort())};
    network.caFile = road.shop.network().caFile;
    road.offerItem();
    Session& session = road.openSession(SessionEnvironment{road.dir.path(), network, &road.clock});
    session.fetchItemDetail(SKU);

    ShopError::Kind kind{};
    const QString message = failureOf([&] { session.getItemStock(SKU, 1, "1_72_2799_0"); }, &kind);

    QCOMPARE(
        message,
        QStringLiteral("查询 100012043978 库存信息发生网络请求异常：无法连接服务器，请检查网络连接（Couldn't "
                       "connect to server）"));
    QCOMPARE(kind, ShopError::Kind::Network);
}

void TestSessionStock::brokenOffReply()
{
    ShopRoad road{STOCK};
    road.readItem();
    road.item().hangUpStock();

    const QString message = failureOf([&] { road.session().getItemStock(SKU, 1, "1_72_2799_0"); });

    QCOMPARE(message,
             QStringLiteral(
                 "查询 100012043978 库存信息发生网络请求异常：服务器没有回复（Server returned nothing (no "
                 "headers, no data)）"));
}

void TestSessionStock::noCookiesEvenWhenLoggedIn()
{
    ShopRoad road{STOCK};
    road.readItem();
    road.session().sess->jar().addLines(LOGIN_COOKIES);
    const auto jarBefore = road.session().sess->jar().lines();

    // Twice: the cookie the stock reply sets must not come back on the next query either.
    QVERIFY(road.session().getItemStock(SKU, 1, "1_72_2799_0"));
    QVERIFY(road.session().getItemStock(SKU, 1, "1_72_2799_0"));

    const auto requests = road.stockQueries();
    QCOMPARE(requests.size(), std::size_t(2));
    for (const auto& request : requests)
        QCOMPARE(request.header("Cookie"), std::nullopt);
    QCOMPARE(road.session().sess->jar().lines(), jarBefore);
}

// Supplies main() without a GUI; the moc file below belongs to the Q_OBJECT class defined above.
QTEST_GUILESS_MAIN(TestSessionStock)
#include "TestSessionStock.moc"
