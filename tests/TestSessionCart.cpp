#include "shop/ShopError.h"
#include "support/ShopRoad.h"

#include <QtTest>

#include <algorithm>
#include <functional>

using Json = nlohmann::json;
using CartSetup = std::function<void(FakeShopCart&)>;
Q_DECLARE_METATYPE(CartSetup)
Q_DECLARE_METATYPE(ShopError::Kind)

namespace {

// These functionId values do double duty: they are the expected form field in a recorded request,
// and the key under which answerNext and dropNext pick the call to interfere with.
constexpr const char* UNCHECK_ALL = "pcCart_jc_cartUnCheckAll";
constexpr const char* ADD = "pcCart_jc_cartAdd";
constexpr const char* CHANGE = "pcCart_jc_changeSkuNum";

// The calls of the cart's API the session made, in order.
std::vector<ShopRequest> apiCalls(const ShopRoad& road)
{
    return road.shop.requestsTo(FakeShopCart::API_HOST, "/api");
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A request without the field yields an empty text, which then shows up as a failed comparison
// with the expected call name instead of an exception.
std::string functionOf(const ShopRequest& request)
{
    return request.formValue("functionId").value_or("");
}

Json bodyOf(const ShopRequest& request)
{
    return Json::parse(request.formValue("body").value_or(""));
}

// The status is set apart from the body so that rows can pair them freely, such as a 500 whose
// JSON says success is true.
ShopResponse reply(int status, const QString& contentType, const QString& body)
{
    ShopResponse response = ShopResponse::text(body.toStdString(), contentType.toStdString());
    response.status = status;
    return response;
}

// Runs `call` and returns the ShopError's text, or fails the test when nothing is thrown.
template <typename Call> std::optional<QString> failureOf(Call call)
{
    // Only ShopError counts as an expected failure. Another exception type, such as a raw JSON
    // reader error escaping from the session, passes through and isn't mistaken for a properly
    // reported one.
    try {
        call();
    } catch (const ShopError& error) {
        return QString::fromUtf8(error.what());
    }
    // An empty result means the call returned normally. The caller decides whether that is wrong:
    // addAndChangeResult, for one, has rows where a plain true or false is expected.
    return std::nullopt;
}

} // namespace

class TestSessionCart : public QObject
{
    Q_OBJECT

private slots:
    void bodiesAreExact_data();
    void bodiesAreExact();
    void awkwardSkuAndAreaStayWellFormed_data();
    void awkwardSkuAndAreaStayWellFormed();
    void cartCallHeadersInOrder();
    void cartWalk_data();
    void cartWalk();
    void walkFailsOnTheWayToTheMatch_data();
    void walkFailsOnTheWayToTheMatch();
    void uncheckAllFailures_data();
    void uncheckAllFailures();
    void addAndChangeResult_data();
    void addAndChangeResult();
    void networkFailurePassesThrough_data();
    void networkFailurePassesThrough();
    void loginPageNamesTheExpiredLogin_data();
    void loginPageNamesTheExpiredLogin();
};

// The bodies are compared as text, not as parsed JSON, so key order and the absence of spaces are
// part of the check. The default nlohmann object sorts its keys and would write "TheSkus" before
// "carttype"; the add row would then fail although the data is equal.
void TestSessionCart::bodiesAreExact_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("functionId");
    QTest::addColumn<QString>("body");
    // The three calls differ in serInfo: uncheck sends area and user-key even when both are empty,
    // add sends no serInfo at all, and change sends the area alone.
    QTest::newRow("uncheck all") << "uncheck" << UNCHECK_ALL << R"({"serInfo":{"area":"","user-key":""}})";
    QTest::newRow("add") << "add" << ADD
                         << R"({"operations":[{"carttype":1,"TheSkus":[{"Id":"100","num":2}]}]})";
    // The arguments "100", "abc", 2 and "1" end up as Id, skuUuid, num and area. The Id stays a
    // JSON string while num is a bare number.
    QTest::newRow("change")
        << "change" << CHANGE
        << R"({"operations":[{"TheSkus":[{"Id":"100","num":2,"skuUuid":"abc","useUuid":false}]}],"serInfo":{"area":"1"}})";
}

void TestSessionCart::bodiesAreExact()
{
    QFETCH(QString, call);
    QFETCH(QString, functionId);
    QFETCH(QString, body);
    ShopRoad f;
    if (call == QLatin1String("uncheck"))
        f.session().uncheckCartAll();
    else if (call == QLatin1String("add"))
        f.session().addCartSku("100", 2);
    else
        f.session().changeCartSkuCount("100", "abc", 2, "1");

    const auto calls = apiCalls(f);
    QCOMPARE(calls.size(), std::size_t(1));
    const ShopRequest& request = calls[0];
    QCOMPARE(request.method, std::string("POST"));
    QCOMPARE(request.query, std::string());
    QCOMPARE(request.formKeys(), (std::vector<std::string>{"functionId", "appid", "body", "loginType"}));
    QCOMPARE(qs(functionOf(request)), functionId);
    QCOMPARE(request.formValue("appid"), std::optional<std::string>("JDC_mall_cart"));
    QCOMPARE(qs(request.formValue("body").value_or("")), body);
    QCOMPARE(request.formValue("loginType"), std::optional<std::string>("3"));
}

void TestSessionCart::awkwardSkuAndAreaStayWellFormed_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("area");
    QTest::newRow("double quotes") << R"(10"0)"
                                   << R"(1"_72)";
    QTest::newRow("backslashes") << R"(10\0)"
                                 << R"(1_72\)";
    QTest::newRow("both, and a brace") << R"("}\)"
                                       << R"(\"})";
    QTest::newRow("Chinese, written raw") << QStringLiteral("商品1") << QStringLiteral("北京");
}

void TestSessionCart::awkwardSkuAndAreaStayWellFormed()
{
    QFETCH(QString, sku);
    QFETCH(QString, area);
    ShopRoad f;
    f.session().addCartSku(sku.toStdString(), 1);
    f.session().changeCartSkuCount(sku.toStdString(), "uuid", 3, area.toStdString());

    const auto calls = apiCalls(f);
    QCOMPARE(calls.size(), std::size_t(2));
    const Json add = bodyOf(calls[0]);
    QCOMPARE(qs(add["operations"][0]["TheSkus"][0]["Id"].get<std::string>()), sku);
    const Json change = bodyOf(calls[1]);
    QCOMPARE(qs(change["operations"][0]["TheSkus"][0]["Id"].get<std::string>()), sku);
    QCOMPARE(qs(change["serInfo"]["area"].get<std::string>()), area);
    // Characters outside ASCII go out as they are, not as \u escapes.
    QVERIFY(!qs(calls[1].formValue("body").value_or("")).contains(QLatin1String("\\u")));
}

void TestSessionCart::cartCallHeadersInOrder()
{
    ShopRoad f;
    f.session().uncheckCartAll();
    const ShopRequest request = apiCalls(f).at(0);

    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : request.headers)
        if (header.first == "User-Agent" || header.first == "Content-Type" || header.first == "origin" ||
            header.first == "referer")
            own.push_back(header);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", DEFAULT_USER_AGENT},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"origin", "https://cart.jd.com"},
        {"referer", "https://cart.jd.com"},
    };
    QCOMPARE(own, expected);
    int contentTypes = 0;
    for (const auto& header : request.headers)
        contentTypes += QString::fromStdString(header.first)
                            .compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0;
    QCOMPARE(contentTypes, 1);
    QVERIFY(request.header("Cookie").value_or("").find("thor=") != std::string::npos);
}

// Each row shapes the cart, names the wanted SKU and gives the uuid of the line that should be
// changed. Most rows turn on how an Id is matched: as exact text, in document order, stopping at
// the first hit.
void TestSessionCart::cartWalk_data()
{
    QTest::addColumn<CartSetup>("setup");
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("changedUuid"); // empty: the item is added

    // This row and the next two are three ways for the shop to report an empty cart, and all must
    // lead to an add call. An object that has other members but lacks vendors is a failure
    // instead; walkFailsOnTheWayToTheMatch covers that.
    QTest::newRow("cartInfo null") << CartSetup([](FakeShopCart& c) { c.setEmptyCartInfo("null"); }) << "100"
                                   << "";
    QTest::newRow("cartInfo empty object")
        << CartSetup([](FakeShopCart& c) { c.setEmptyCartInfo("{}"); }) << "100"
        << "";
    QTest::newRow("vendors empty") << CartSetup([](FakeShopCart& c) {
        c.setEmptyCartInfo(R"({"vendors":[]})");
    }) << "100"
                                   << "";
    QTest::newRow("only another SKU")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", "200", "uuid-200"); }) << "100"
        << "";
    QTest::newRow("integer Id matches") << CartSetup([](FakeShopCart& c) {
        c.addLine("1000", "200", "uuid-200");
        c.addLine("1000", "100", "uuid-100");
    }) << "100"
                                        << "uuid-100";
    // The Id is given as JSON text, so the inner quotes make it a string in the reply, where the
    // row above has an integer. Both forms have to match the typed 100.
    QTest::newRow("string Id matches")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", R"("100")", "uuid-s100"); }) << "100"
        << "uuid-s100";
    // The walk goes through the vendors in order and takes the first hit, so the line under seller
    // 1000 is changed and the one under 2000 stays unchecked.
    QTest::newRow("same SKU under two sellers: first only") << CartSetup([](FakeShopCart& c) {
        c.addLine("1000", "300", "uuid-300");
        c.addLine("1000", "100", "uuid-first");
        c.addLine("2000", "100", "uuid-second");
    }) << "100"
                                                            << "uuid-first";
    // The typed text isn't trimmed: " 100" differs from "100", so the item is added, with the
    // space still in its Id.
    QTest::newRow("typed with a leading space")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", "100", "uuid-100"); }) << " 100"
        << "";
    // As numbers 0100 and 100 would be equal; comparing the digits as text keeps them apart.
    QTest::newRow("typed with a leading zero")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", "100", "uuid-100"); }) << "0100"
        << "";
    // Both raw entries lack an item and would make the walk fail if it reached them. The row
    // passes only because the walk ends at the match; the same entry placed before a match is a
    // failure.
    QTest::newRow("bad entry after the match is never read") << CartSetup([](FakeShopCart& c) {
        c.addLine("1000", "100", "uuid-100");
        c.addRawEntry("1000", R"({"itemType":9})");
        c.addRawEntry("2000", R"(null)");
    }) << "100"
                                                             << "uuid-100";
    // Both Ids round to the same double; only exact digits tell them apart.
    QTest::newRow("integer Id longer than 20 digits") << CartSetup([](FakeShopCart& c) {
        c.addLine("1000", "123456789012345678901233", "uuid-near");
        c.addLine("1000", "123456789012345678901234", "uuid-long");
    }) << "123456789012345678901234"
                                                      << "uuid-long";
    // A reader that turned the long Id into a double would print it as 1.2345678901234568e+23.
    // That text must not match, which shows the Id is kept by its digits.
    QTest::newRow("long Id is not its rounded form")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", "123456789012345678901234", "uuid-long"); })
        << "1.2345678901234568e+23"
        << "";
    // This is 2^64 - 1, the last value an unsigned 64-bit integer can hold. Read as a signed
    // number it would become -1 and miss the match.
    QTest::newRow("largest unsigned 64-bit Id")
        << CartSetup([](FakeShopCart& c) { c.addLine("1000", "18446744073709551615", "uuid-max"); })
        << "18446744073709551615"
        << "uuid-max";
}

void TestSessionCart::cartWalk()
{
    QFETCH(CartSetup, setup);
    QFETCH(QString, sku);
    QFETCH(QString, changedUuid);
    ShopRoad f;
    setup(f.cart());

    QVERIFY(f.session().prepareCart(sku.toStdString(), 2, "1_72_2799"));

    const auto calls = apiCalls(f);
    QCOMPARE(calls.size(), std::size_t(2));
    QCOMPARE(functionOf(calls[0]), std::string(UNCHECK_ALL));
    const Json item = bodyOf(calls[1])["operations"][0]["TheSkus"][0];
    QCOMPARE(qs(item["Id"].get<std::string>()), sku);
    if (changedUuid.isEmpty()) {
        QCOMPARE(functionOf(calls[1]), std::string(ADD));
    } else {
        QCOMPARE(functionOf(calls[1]), std::string(CHANGE));
        QCOMPARE(qs(item["skuUuid"].get<std::string>()), changedUuid);
        QCOMPARE(bodyOf(calls[1])["serInfo"]["area"], Json("1_72_2799"));
    }

    // The cart now holds the item, checked, in the wanted count, and nothing else checked.
    int checked = 0;
    for (const auto& line : f.cart().lines()) {
        if (!line.checked)
            continue;
        ++checked;
        QCOMPARE(qs(line.sku()), sku);
        QCOMPARE(line.num, 2);
        if (!changedUuid.isEmpty())
            QCOMPARE(qs(line.skuUuid), changedUuid);
    }
    QCOMPARE(checked, 1);
}

// Most replies here break the path from success through resultData, cartInfo, vendors, sorted and
// item to Id and skuUuid at one point. The second column is a word the failure text must contain,
// so that a user can tell which part of the reply was wrong.
void TestSessionCart::walkFailsOnTheWayToTheMatch_data()
{
    QTest::addColumn<QString>("cartReply");
    QTest::addColumn<QString>("named");

    // The first entry has no item, and the valid match behind it doesn't rescue the walk: entries
    // are read strictly in order and a bad one isn't skipped.
    QTest::newRow("bad entry before the match")
        << R"({"success":true,"resultData":{"cartInfo":{"vendors":[{"sorted":[{"itemType":9},{"item":{"Id":100,"skuUuid":"u"}}]}]}}})"
        << "item";
    QTest::newRow("no success") << R"({"resultData":{"cartInfo":null}})"
                                << "success";
    QTest::newRow("reply not an object") << R"([{"success":true}])"
                                         << "JSON 对象";
    QTest::newRow("no resultData") << R"({"success":true})"
                                   << "resultData";
    // A null resultData fails just like a missing one, whereas a null cartInfo is accepted as an
    // empty cart.
    QTest::newRow("resultData null") << R"({"success":true,"resultData":null})"
                                     << "resultData";
    QTest::newRow("no cartInfo") << R"({"success":true,"resultData":{}})"
                                 << "cartInfo";
    QTest::newRow("cartInfo not an object") << R"({"success":true,"resultData":{"cartInfo":[1]}})"
                                            << "cartInfo";
    QTest::newRow("no vendors") << R"({"success":true,"resultData":{"cartInfo":{"cartType":0}}})"
                                << "vendors";
    QTest::newRow("vendors not an array") << R"({"success":true,"resultData":{"cartInfo":{"vendors":{}}}})"
                                          << "vendors";
    QTest::newRow("vendor without sorted")
        << R"({"success":true,"resultData":{"cartInfo":{"vendors":[{"vendorId":"1"}]}}})"
        << "sorted";
    QTest::newRow("item without Id")
        << R"({"success":true,"resultData":{"cartInfo":{"vendors":[{"sorted":[{"item":{"skuUuid":"u"}}]}]}}})"
        << "Id";
    // 100.0 equals 100 as a number, but JSON reads it as floating point, and only integers and
    // strings are accepted as Ids.
    QTest::newRow("Id neither integer nor string")
        << R"({"success":true,"resultData":{"cartInfo":{"vendors":[{"sorted":[{"item":{"Id":100.0}}]}]}}})"
        << "Id";
    // The Id matches the wanted 100, so a change call is due, and it can't be built without the
    // line's uuid.
    QTest::newRow("match without skuUuid")
        << R"({"success":true,"resultData":{"cartInfo":{"vendors":[{"sorted":[{"item":{"Id":100}}]}]}}})"
        << "skuUuid";
}

void TestSessionCart::walkFailsOnTheWayToTheMatch()
{
    QFETCH(QString, cartReply);
    QFETCH(QString, named);
    ShopRoad f;
    f.cart().answerNext(UNCHECK_ALL, ShopResponse::json(cartReply.toStdString()));

    const auto failure = failureOf([&] { f.session().prepareCart("100", 1, "1"); });
    QVERIFY2(failure, "no failure");
    QVERIFY2(failure->contains(named), qPrintable(*failure));
    QCOMPARE(apiCalls(f).size(), std::size_t(1));
}

void TestSessionCart::uncheckAllFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected"); // the whole text, or the start of the JSON reader's failure

    const QString json = QStringLiteral("application/json;charset=UTF-8");
    const QString notJson = QStringLiteral("购物车回复不是有效的 JSON");
    QTest::newRow("500 though success is true") << 500 << json << R"({"success":true})"
                                                << "购物车取消勾选失败";
    QTest::newRow("200 with success false") << 200 << json << R"({"success":false})"
                                            << "购物车取消勾选失败";
    QTest::newRow("200 with success null") << 200 << json << R"({"success":null})"
                                           << "购物车取消勾选失败";
    QTest::newRow("502 with an HTML page")
        << 502 << "text/html"
        << "<html><body><h1>502 Bad Gateway</h1></body></html>"
        << notJson + QStringLiteral("：京东返回了网页（HTTP 502，50 字节）");
    QTest::newRow("200 with plain text")
        << 200 << "text/plain"
        << "系统繁忙" << notJson + QStringLiteral("：京东返回了一段文字（HTTP 200，12 字节）");
    // Named by place and kind: nlohmann's own message would quote the cookie.
    QTest::newRow("broken JSON echoing a cookie")
        << 200 << json << R"({"success":true,"echo":thor=COOKIE-VALUE-0123456789})"
        << notJson +
               QStringLiteral(": [json.exception.parse_error.101] 在第 25 字节：syntax error while parsing "
                              "value - invalid literal");
}

void TestSessionCart::uncheckAllFailures()
{
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    ShopRoad f;
    f.cart().addLine("1000", "100", "uuid-100");
    f.cart().answerNext(UNCHECK_ALL, reply(status, contentType, body));

    const auto failure = failureOf([&] { f.session().prepareCart("100", 1, "1"); });
    QVERIFY2(failure, "no failure");
    QVERIFY2(failure->startsWith(expected), qPrintable(*failure));
    QCOMPARE(apiCalls(f).size(), std::size_t(1));
}

// Add and change follow the same rules, so the loop produces each row for both. A 403 gives false
// whatever the body says, a 200 gives the truth value of success, and a 200 whose body isn't JSON
// or has no success member is a failure.
void TestSessionCart::addAndChangeResult_data()
{
    QTest::addColumn<bool>("cartHoldsSku"); // true: the change call, false: the add call
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("outcome"); // "true", "false" or "failure"

    const QString json = QStringLiteral("application/json;charset=UTF-8");
    for (const bool change : {false, true}) {
        const char* call = change ? "change" : "add";
        QTest::addRow("%s: 200 success true", call) << change << 200 << json << R"({"success":true})"
                                                    << "true";
        QTest::addRow("%s: 403, body unread", call) << change << 403 << "text/html"
                                                    << "<html>拒绝</html>"
                                                    << "false";
        QTest::addRow("%s: 403 even with success", call) << change << 403 << json << R"({"success":true})"
                                                         << "false";
        QTest::addRow("%s: 200 success false", call) << change << 200 << json << R"({"success":false})"
                                                     << "false";
        QTest::addRow("%s: 200 success 0", call) << change << 200 << json << R"({"success":0})"
                                                 << "false";
        QTest::addRow("%s: 200 plain text", call) << change << 200 << "text/plain"
                                                  << "OK"
                                                  << "failure";
        QTest::addRow("%s: 200 without success", call) << change << 200 << json << R"({"resultData":{}})"
                                                       << "failure";
    }
}

void TestSessionCart::addAndChangeResult()
{
    QFETCH(bool, cartHoldsSku);
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QString, body);
    QFETCH(QString, outcome);
    ShopRoad f;
    if (cartHoldsSku)
        f.cart().addLine("1000", "100", "uuid-100");
    f.cart().answerNext(cartHoldsSku ? CHANGE : ADD, reply(status, contentType, body));

    bool result = false;
    const auto failure = failureOf([&] { result = f.session().prepareCart("100", 1, "1"); });
    if (outcome == QLatin1String("failure"))
        QVERIFY(failure);
    else
        QCOMPARE(result ? QStringLiteral("true") : QStringLiteral("false"), outcome);
    QCOMPARE(apiCalls(f).size(), std::size_t(2));
    QCOMPARE(functionOf(apiCalls(f)[1]), std::string(cartHoldsSku ? CHANGE : ADD));
}

void TestSessionCart::networkFailurePassesThrough_data()
{
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<bool>("lineInCart");
    QTest::addColumn<QString>("named"); // how the failure text starts
    // A dropped add or change may have reached the shop: not sent again, its outcome unknown.
    QTest::addColumn<ShopError::Kind>("kind");
    QTest::newRow("uncheck all") << UNCHECK_ALL << false << QStringLiteral("购物车取消勾选请求失败：")
                                 << ShopError::Kind::Network;
    QTest::newRow("add") << ADD << false << QStringLiteral("加入购物车请求失败：")
                         << ShopError::Kind::OutcomeUnknown;
    QTest::newRow("change") << CHANGE << true << QStringLiteral("修改购物车数量请求失败：")
                            << ShopError::Kind::OutcomeUnknown;
}

// The status line names the call that failed before libcurl's own words.
void TestSessionCart::networkFailurePassesThrough()
{
    QFETCH(QString, failingCall);
    QFETCH(bool, lineInCart);
    QFETCH(QString, named);
    QFETCH(ShopError::Kind, kind);
    ShopRoad f;
    if (lineInCart)
        f.cart().addLine("1000", "100", "uuid-100");
    f.cart().dropNext(failingCall.toStdString());

    try {
        f.session().prepareCart("100", 1, "1");
        QFAIL("no failure");
    } catch (const ShopError& error) {
        QCOMPARE(error.kind(), kind);
        const QString text = QString::fromUtf8(error.what());
        QVERIFY2(text.startsWith(named), qPrintable(text));
        QVERIFY2(text.size() > named.size(), qPrintable(text)); // libcurl's reason follows
    }
    if (kind == ShopError::Kind::OutcomeUnknown) {
        const auto calls = apiCalls(f);
        QCOMPARE(std::count_if(
                     calls.begin(), calls.end(),
                     [&](const ShopRequest& call) { return functionOf(call) == failingCall.toStdString(); }),
                 1L);
    }
}

QTEST_GUILESS_MAIN(TestSessionCart)
void TestSessionCart::loginPageNamesTheExpiredLogin_data()
{
    QTest::addColumn<QString>("call"); // which cart call the shop answers so
    QTest::addColumn<ShopResponse>("response");
    QTest::addColumn<bool>("expired");
    const QString page = qs(FakeShopCart::loginPage());
    const auto html = [](const QString& body, int status = 200) {
        return reply(status, QStringLiteral("text/html"), body);
    };
    QTest::newRow("uncheck-all: redirect to the login page")
        << UNCHECK_ALL
        << ShopResponse::redirect(
               "https://passport.jd.com/new/login.aspx?ReturnUrl=https%3A%2F%2Fcart.jd.com%2F")
        << true;
    QTest::newRow("uncheck-all: redirect to /uc/login")
        << UNCHECK_ALL << ShopResponse::redirect("https://passport.jd.com/uc/login?ltype=logout", 301)
        << true;
    QTest::newRow("uncheck-all: the login page itself") << UNCHECK_ALL << html(page) << true;
    QTest::newRow("uncheck-all: a page titled as the login page")
        << UNCHECK_ALL
        << html(QStringLiteral("<html><head><title>京东-欢迎登录</title></head><body></body></html>"))
        << true;
    QTest::newRow("add: redirect to the login page")
        << ADD << ShopResponse::redirect("https://passport.jd.com/new/login.aspx") << true;
    QTest::newRow("add: the login page itself") << ADD << html(page) << true;
    // Not the login page: read as the cart's rules say.
    QTest::newRow("uncheck-all: a 502 page")
        << UNCHECK_ALL << html(QStringLiteral("<html><body>502 Bad Gateway</body></html>"), 502) << false;
    QTest::newRow("uncheck-all: the login page's words with status 500")
        << UNCHECK_ALL << html(page, 500) << false;
    QTest::newRow("uncheck-all: redirect to another passport page")
        << UNCHECK_ALL << ShopResponse::redirect("https://passport.jd.com/uc/qrCodeTicketValidation?t=1")
        << false;
    QTest::newRow("uncheck-all: JSON that names the login")
        << UNCHECK_ALL << ShopResponse::json(R"({"success":false,"message":"京东-欢迎登录 <title>"})")
        << false;
}

// The session's login flag falls with it, so that the next Start offers a QR code.
void TestSessionCart::loginPageNamesTheExpiredLogin()
{
    QFETCH(QString, call);
    QFETCH(ShopResponse, response);
    QFETCH(bool, expired);
    ShopRoad f;
    f.session().isLogin = true;
    f.shop.route("GET", "passport.jd.com", "/uc/login",
                 [](const ShopRequest&) { return ShopResponse::html(FakeShopCart::loginPage()); });
    f.cart().answerNext(call.toStdString(), response);

    ShopError::Kind kind = ShopError::Kind::Network;
    QString text;
    try {
        f.session().prepareCart("100", 1, "1");
    } catch (const ShopError& error) {
        kind = error.kind();
        text = QString::fromUtf8(error.what());
    }
    QCOMPARE(kind == ShopError::Kind::LoginExpired, expired);
    QCOMPARE(text == QStringLiteral("登录已失效，请点击结束后重新扫码登录"), expired);
    QCOMPARE(f.session().isLogin.load(), !expired);
    if (expired) // nothing after the call the login page answered
        QCOMPARE(functionOf(apiCalls(f).back()), call.toStdString());
}

#include "TestSessionCart.moc"
