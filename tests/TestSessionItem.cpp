#include "shop/HtmlDocument.h"
#include "shop/ShopError.h"
#include "support/ShopRoad.h"

#include <QtTest>

namespace {

// The failure text expected when a vendor or category ID comes out empty. Pages that lack the
// element altogether must fail with a different text.
const QString EMPTY_ID_TEXT = QStringLiteral("获取商品信息失败，请检查SKU是否正确");

// A logged-in jar: the login cookie the shop sets on .jd.com, and one of the stock host's domain.
const std::vector<std::string> LOGIN_COOKIES = {
    "#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t2000000000\tthor\tLOGIN0123456789ABCDEF",
    ".jd.com\tTRUE\t/\tFALSE\t2000000000\tpin\tjd_user",
    ".3.cn\tTRUE\t/\tFALSE\t2000000000\t__jdu\t16080000000001234",
};

// The item pages, with a session that is not logged in.
const ShopRoad::Options ITEM_PAGES{.parts = ShopRoad::Item, .loggedIn = false};

// An empty string stays an element: ids({""}) means one follow-shop element with an empty ID,
// ids({}) means none.
QStringList ids(std::initializer_list<const char*> values)
{
    QStringList list;
    for (const char* value : values)
        list << QString::fromUtf8(value);
    return list;
}

// The item page's two queries, and some that reach the parser's own doings:
// implied paragraphs and html elements, a misplaced <html>, a valueless
// attribute.
const std::vector<HtmlDocument::FirstAttribute> QUERIES = {
    {"div", "class", "follow J-follow-shop", "data-vid"},
    {"a", "clstag", "shangpin|keycount|product|mbNav-3", "href"},
    {"p", "class", "c", "id"},
    {"html", "lang", "zh", "class"},
    {"div", "checked", "checked", "id"},
};

// Each query's first answer, or the failure, as text: the page parsed whole and asked by XPath.
QStringList byXPath(const HttpReply& reply)
{
    QStringList answers;
    try {
        const auto page = HtmlDocument::fromReply(reply);
        for (const auto& query : QUERIES) {
            const auto values = page->select("//" + query.element + "[@" + query.attribute + "=\"" +
                                             query.value + "\"]/@" + query.wanted);
            answers << (values.empty() ? QStringLiteral("(none)") : QString::fromStdString(values.front()));
        }
    } catch (const ShopError& e) {
        return {QStringLiteral("failed: ") + QString::fromUtf8(e.what())};
    }
    return answers;
}

QStringList inOnePass(const HttpReply& reply)
{
    QStringList answers;
    try {
        for (const auto& answer : HtmlDocument::firstAttributes(reply, QUERIES))
            answers << (answer ? QString::fromStdString(*answer) : QStringLiteral("(none)"));
    } catch (const ShopError& e) {
        return {QStringLiteral("failed: ") + QString::fromUtf8(e.what())};
    }
    return answers;
}

// Turns a thrown ShopError into its text. A call that returns gives the marker "(no failure)", so
// a test that only expects some other text than EMPTY_ID_TEXT must rule the marker out itself.
std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ShopError& e) {
        return e.what();
    }
    return "(no failure)";
}

} // namespace

class TestSessionItem : public QObject
{
    Q_OBJECT

private slots:
    void readsTheShopsPage_data();
    void readsTheShopsPage();
    void onePassAgreesWithXPath_data();
    void onePassAgreesWithXPath();
    void followsRedirects();
    void pageVariants_data();
    void pageVariants();
    void unreadableReplies_data();
    void unreadableReplies();
    void fetchReplacesTheEntry();
    void failingFetchKeepsTheEntry();
    void skuIsOneEncodedPathSegment_data();
    void skuIsOneEncodedPathSegment();
    void noCookiesEvenWhenLoggedIn();
    void cookiesGoOnAlongARedirectChainOnly();
};

void TestSessionItem::readsTheShopsPage_data()
{
    // Rows stream their values in the order of these columns, and QFETCH finds them by name and
    // type.
    QTest::addColumn<FakeShopItem::Encoding>("encoding");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("undecodableBytes");
    QTest::newRow("GBK, charset in Content-Type") << FakeShopItem::Encoding::GbkDeclared << 200 << false;
    QTest::newRow("GBK, only <meta> tells") << FakeShopItem::Encoding::GbkMetaOnly << 200 << false;
    QTest::newRow("UTF-8") << FakeShopItem::Encoding::Utf8 << 200 << false;
    // The status is no reason to refuse a page: with 404 and a readable body the same two IDs are
    // expected.
    QTest::newRow("status 404 still parsed") << FakeShopItem::Encoding::GbkDeclared << 404 << false;
    QTest::newRow("GBK with bytes that do not decode") << FakeShopItem::Encoding::GbkDeclared << 200 << true;
    QTest::newRow("UTF-8 with bytes that do not decode") << FakeShopItem::Encoding::Utf8 << 200 << true;
}

void TestSessionItem::readsTheShopsPage()
{
    QFETCH(FakeShopItem::Encoding, encoding);
    QFETCH(int, status);
    QFETCH(bool, undecodableBytes);
    ShopRoad road{ITEM_PAGES};
    FakeShopItem::Page page;
    page.undecodableBytes = undecodableBytes;
    road.item().setItemPage(FakeShopItem::SKU, page, encoding, status);

    const ItemDetails details = road.session().getItemDetail(FakeShopItem::SKU);

    QCOMPARE(details.venderId, std::string(FakeShopItem::VENDER_ID));
    QCOMPARE(details.catId, std::string(FakeShopItem::CAT_ID));
    QVERIFY2(!road.session().itemDetail(FakeShopItem::SKU), "getItemDetail must not store");
    const auto requests = road.shop.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].host, std::string("item.jd.com"));
    QCOMPARE(requests[0].path, std::string("/100012043978.html"));
    QCOMPARE(requests[0].query, std::string());
    QCOMPARE(requests[0].header("User-Agent"), std::optional<std::string>(DEFAULT_USER_AGENT));
    QCOMPARE(requests[0].header("Referer"), std::nullopt);
}

void TestSessionItem::onePassAgreesWithXPath_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const std::pair<const char*, FakeShopItem::Encoding> encodings[] = {
        {"text/html; charset=gbk", FakeShopItem::Encoding::GbkDeclared},
        {"text/html", FakeShopItem::Encoding::GbkMetaOnly},
        {"text/html; charset=utf-8", FakeShopItem::Encoding::Utf8},
    };
    for (const auto& [contentType, encoding] : encodings) {
        for (const bool undecodable : {false, true}) {
            FakeShopItem::Page page;
            page.undecodableBytes = undecodable;
            QTest::addRow("shop's page, %s%s", contentType, undecodable ? ", bytes that do not decode" : "")
                << QByteArray(contentType)
                << QByteArray::fromStdString(FakeShopItem::productPageBytes(page, encoding));
        }
    }
    FakeShopItem::Page two;
    two.venderIds = {"1000000001", "1000000002"};
    two.categoryLink.reset();
    QTest::newRow("two follow-shop elements, no link")
        << QByteArray("text/html; charset=gbk")
        << QByteArray::fromStdString(FakeShopItem::productPageBytes(two));
    FakeShopItem::Page none;
    none.venderIds.clear();
    QTest::newRow("no follow-shop element") << QByteArray("text/html")
                                            << QByteArray::fromStdString(FakeShopItem::productPageBytes(
                                                   none, FakeShopItem::Encoding::GbkMetaOnly));

    const QByteArray html("text/html");
    QTest::newRow("empty body") << html << QByteArray();
    QTest::newRow("blank body") << html << QByteArray(" \n ");
    QTest::newRow("nested matches, the outer without the value")
        << html
        << QByteArray(
               R"(<div class="follow J-follow-shop"><div class="follow J-follow-shop" data-vid="inner"></div>)"
               R"(</div><div class="follow J-follow-shop" data-vid="after">)");
    QTest::newRow("prefixed element names")
        << html
        << QByteArray(
               R"(<x:a clstag="shangpin|keycount|product|mbNav-3" href="px"></x:a><y:div:z class="c">)"
               R"(<div:x class="follow J-follow-shop" data-vid="dx"><:div class="follow J-follow-shop" data-vid="c">)");
    QTest::newRow("misplaced html, boolean attribute, implied paragraph")
        << html
        << QByteArray(R"(<html lang="zh" class="a"><body><html lang="zh" class="b">text)"
                      R"(<p class="c" id="q">y</p><div checked id="v"></div><div checked="checked" id="w">)");
    QTest::newRow("Latin-1 bytes, no charset declared")
        << html
        << QByteArray("<div class=\"follow J-follow-shop\" data-vid=\"caf\xe9\"></div>\xe9\xff"
                      "<a clstag=\"shangpin|keycount|product|mbNav-3\" href=\"\xe9\">");
    QTest::newRow("GBK declared, bytes that do not decode")
        << QByteArray("text/html; charset=gbk")
        << QByteArray(
               "<div class=\"follow J-follow-shop\" data-vid=\"\xd6\xd0\x80\xff\"></div> <!-- c --> <b> </b> "
               "<i>x</i> <a clstag=\"shangpin|keycount|product|mbNav-3\" href=\"\xd6\xd0\">");
    QTest::newRow("charset in <meta> only")
        << html
        << QByteArray("<html><head><meta charset=\"gbk\"></head><body>"
                      "<div class=\"follow J-follow-shop\" data-vid=\"\xd6\xd0\"></div>");
    static const char utf16[] = "\xff\xfe<\0p\0 \0c\0l\0a\0s\0s\0=\0c\0 \0i\0d\0=\0z\0>\0";
    QTest::newRow("UTF-16 with its mark") << html << QByteArray(utf16, sizeof(utf16) - 1);
    QTest::newRow("upper case names, entities in values")
        << html
        << QByteArray(R"(<DIV CLASS="follow J-follow-shop" DATA-VID="a&amp;b&#x4e2d;"></DIV>)"
                      R"(<A CLSTAG="shangpin|keycount|product|mbNav-3" HREF="&lt;x">)");
    QTest::newRow("an attribute twice, a valueless wanted one")
        << html
        << QByteArray(
               R"(<div class="x" class="follow J-follow-shop" data-vid="1"></div>)"
               R"(<div class="follow J-follow-shop" data-vid></div><div class="follow J-follow-shop" data-vid="2">)");
    QTest::newRow("namespace declaration, elements after the end of html")
        << html
        << QByteArray(R"(<html><body></body></html><!--c--><div xmlns="http://www.w3.org/1999/xhtml" )"
                      R"(class="follow J-follow-shop" data-vid="late"></div><p class="c" id="after">)");
    static const char withNul[] =
        "<script><div class=\"follow J-follow-shop\" data-vid=\"s\"></div></script>\0"
        "<div class=\"follow J-follow-shop\" data-vid=\"t\">";
    QTest::newRow("a template inside a script, a NUL byte after it")
        << html << QByteArray(withNul, sizeof(withNul) - 1);
    QTest::newRow("blank text around elements of every kind")
        << QByteArray("text/html; charset=utf-8")
        << QByteArray("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><html> <head> </head> <body> <b> "
                      "</b> <!-- c --> "
                      "<table> <tr> <td> </td> </tr> </table> <ul> <li> </li> </ul> <p class=\"c\" id=\"e\"> "
                      "</p> </body> </html>");
    QByteArray deep;
    for (int i = 0; i < 300; ++i)
        deep += "<div class=\"follow J-follow-shop\"" +
                (i == 299 ? QByteArray(" data-vid=\"deep\">") : QByteArray(">"));
    QTest::newRow("deeper than the parser goes") << html << deep;
}

// The one-pass reading gives what the whole page's tree and XPath give,
// for the same bytes: decoded alike, the same elements, the same first one.
void TestSessionItem::onePassAgreesWithXPath()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    HttpReply reply;
    reply.status = 200;
    reply.contentType = contentType.toStdString();
    reply.body = body.toStdString();

    QCOMPARE(inOnePass(reply), byXPath(reply));
}

void TestSessionItem::followsRedirects()
{
    ShopRoad road{ITEM_PAGES};
    road.item().setItemReply(FakeShopItem::SKU,
                             ShopResponse::redirect("https://item.jd.com/moved.html", 301));
    road.item().setItemPage("moved");

    QCOMPARE(road.session().getItemDetail(FakeShopItem::SKU).venderId, std::string(FakeShopItem::VENDER_ID));
    QCOMPARE(road.shop.requests().size(), std::size_t(2));
}

void TestSessionItem::pageVariants_data()
{
    QTest::addColumn<QStringList>("venderIds");
    QTest::addColumn<bool>("hasLink");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("outcome"); // "ok", "empty-id" or "fails" (without the empty-ID text)
    QTest::addColumn<QString>("venderId");
    QTest::addColumn<QString>("catId");

    const QString link = QString::fromUtf8(FakeShopItem::CATEGORY_LINK);
    QTest::newRow("first of two follow-shop elements")
        << ids({"1000000001", "1000000002"}) << true << link << "ok"
        << "1000000001"
        << "9987,653,655";
    // Present but empty is not the same failure as absent: this row expects the empty-ID text, the
    // next one any other text.
    QTest::newRow("empty data-vid") << ids({""}) << true << link << "empty-id"
                                    << ""
                                    << "";
    QTest::newRow("no follow-shop element") << ids({}) << true << link << "fails"
                                            << ""
                                            << "";
    QTest::newRow("no category link") << ids({"1000004123"}) << false << ""
                                      << "fails"
                                      << ""
                                      << "";
    // The category ID is the link with the list page's prefix, up to and including "cat=", taken
    // out wherever it occurs. Here both occurrences go, which leaves 9987,653,655.
    QTest::newRow("removed text twice")
        << ids({"1000004123"}) << true
        << "//list.jd.com/list.html?cat=//list.jd.com/list.html?cat=9987,653,655"
        << "ok"
        << "1000004123"
        << "9987,653,655";
    // Without the prefix the whole link passes as the category ID, since it is not empty.
    QTest::newRow("removed text absent") << ids({"1000004123"}) << true << "//channel.jd.com/9987-653.html"
                                         << "ok"
                                         << "1000004123"
                                         << "//channel.jd.com/9987-653.html";
    // The prefix starts at the two slashes, so "https:" stays in front and the &ev field behind
    // the numbers.
    QTest::newRow("scheme and further fields stay")
        << ids({"1000004123"}) << true << "https://list.jd.com/list.html?cat=9987,653,655&ev=exbrand_14026"
        << "ok"
        << "1000004123"
        << "https:9987,653,655&ev=exbrand_14026";
    // Removal is a single pass. Taking out the middle occurrence joins "//list.jd." and
    // "com/list.html?cat=1" into a new occurrence, which must stay; repeating until nothing
    // matches would leave just "1".
    QTest::newRow("occurrences are those of the link as given")
        << ids({"1000004123"}) << true << "//list.jd.//list.jd.com/list.html?cat=com/list.html?cat=1"
        << "ok"
        << "1000004123"
        << "//list.jd.com/list.html?cat=1";
    // The link is nothing but the prefix, so the category ID becomes empty and fails just as an
    // empty vendor ID does.
    QTest::newRow("nothing left after removal")
        << ids({"1000004123"}) << true << "//list.jd.com/list.html?cat="
        << "empty-id"
        << ""
        << "";
}

void TestSessionItem::pageVariants()
{
    QFETCH(QStringList, venderIds);
    QFETCH(bool, hasLink);
    QFETCH(QString, link);
    QFETCH(QString, outcome);
    QFETCH(QString, venderId);
    QFETCH(QString, catId);

    FakeShopItem::Page page;
    page.venderIds.clear();
    for (const QString& id : venderIds)
        page.venderIds.push_back(id.toStdString());
    page.categoryLink = hasLink ? std::optional<std::string>(link.toStdString()) : std::nullopt;
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage(FakeShopItem::SKU, page);

    if (outcome == QLatin1String("ok")) {
        const ItemDetails details = road.session().getItemDetail(FakeShopItem::SKU);
        QCOMPARE(QString::fromStdString(details.venderId), venderId);
        QCOMPARE(QString::fromStdString(details.catId), catId);
        return;
    }
    const QString message =
        QString::fromStdString(messageOf([&] { road.session().getItemDetail(FakeShopItem::SKU); }));
    QVERIFY(message != QLatin1String("(no failure)"));
    if (outcome == QLatin1String("empty-id"))
        QCOMPARE(message, EMPTY_ID_TEXT);
    else
        QVERIFY2(message != EMPTY_ID_TEXT, qPrintable(message));
}

void TestSessionItem::unreadableReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty body") << 200 << QByteArray();
    QTest::newRow("error page") << 404 << QByteArray("<html><body><h1>404 Not Found</h1></body></html>");
    QTest::newRow("plain text") << 502 << QByteArray("bad gateway");
}

void TestSessionItem::unreadableReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    ShopRoad road{ITEM_PAGES};
    ShopResponse response = ShopResponse::html(body.toStdString(), "text/html; charset=gbk");
    response.status = status;
    road.item().setItemReply(FakeShopItem::SKU, response);

    const QString message =
        QString::fromStdString(messageOf([&] { road.session().fetchItemDetail(FakeShopItem::SKU); }));
    QVERIFY(message != QLatin1String("(no failure)"));
    QVERIFY(message != EMPTY_ID_TEXT);
    QVERIFY(!road.session().itemDetail(FakeShopItem::SKU));
}

void TestSessionItem::fetchReplacesTheEntry()
{
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage(FakeShopItem::SKU);
    road.session().fetchItemDetail(FakeShopItem::SKU);
    QCOMPARE(road.session().itemDetail(FakeShopItem::SKU),
             std::optional(ItemDetails{"9987,653,655", "1000004123"}));

    FakeShopItem::Page moved;
    moved.venderIds = {"1000000777"};
    moved.categoryLink = "//list.jd.com/list.html?cat=1316,1381,1389";
    road.item().setItemPage(FakeShopItem::SKU, moved);
    road.session().fetchItemDetail(FakeShopItem::SKU);

    QCOMPARE(road.session().itemDetail(FakeShopItem::SKU),
             std::optional(ItemDetails{"1316,1381,1389", "1000000777"}));
}

void TestSessionItem::failingFetchKeepsTheEntry()
{
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage(FakeShopItem::SKU);
    road.session().fetchItemDetail(FakeShopItem::SKU);

    FakeShopItem::Page broken;
    broken.venderIds = {""};
    road.item().setItemPage(FakeShopItem::SKU, broken);
    QCOMPARE(QString::fromStdString(messageOf([&] { road.session().fetchItemDetail(FakeShopItem::SKU); })),
             EMPTY_ID_TEXT);

    QCOMPARE(road.session().itemDetail(FakeShopItem::SKU),
             std::optional(ItemDetails{"9987,653,655", "1000004123"}));
}

void TestSessionItem::skuIsOneEncodedPathSegment_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("segment"); // as it must arrive in the path
    QTest::newRow("digits unchanged") << "100012043978"
                                      << "100012043978";
    // The dots stay as they are, but every slash between them is escaped, so they cannot climb out
    // of the segment.
    QTest::newRow("path climbing and query") << "1/../../login.aspx?ReturnUrl=x#top"
                                             << "1%2F..%2F..%2Flogin.aspx%3FReturnUrl%3Dx%23top";
    // CR and LF become %0D%0A, so the request line stays one line and the text behind them does
    // not become a header.
    QTest::newRow("header injection") << "1 HTTP/1.1\r\nX-Evil: yes"
                                      << "1%20HTTP%2F1.1%0D%0AX-Evil%3A%20yes";
    // The UTF-8 bytes are escaped, three for each of the two characters. The plain digit follows,
    // so the end %811 is %81 and then 1.
    QTest::newRow("non-ASCII") << QStringLiteral("商品1") << "%E5%95%86%E5%93%811";
}

void TestSessionItem::skuIsOneEncodedPathSegment()
{
    QFETCH(QString, sku);
    QFETCH(QString, segment);
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage(segment.toStdString());

    road.session().fetchItemDetail(sku.toStdString());

    const auto requests = road.shop.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(requests[0].path), QLatin1Char('/') + segment + QLatin1String(".html"));
    QCOMPARE(requests[0].header("X-Evil"), std::nullopt);
    QVERIFY(road.session().itemDetail(sku.toStdString())); // kept under the SKU as typed
}

void TestSessionItem::noCookiesEvenWhenLoggedIn()
{
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage(FakeShopItem::SKU);
    road.session().sess->jar().addLines(LOGIN_COOKIES);
    const auto jarBefore = road.session().sess->jar().lines();

    // The same page in the session carries the login: the jar does match the item host.
    HttpRequest inSession;
    inSession.host = "item.jd.com";
    inSession.path = "/100012043978.html";
    road.session().sess->perform(inSession);
    QVERIFY(road.shop.requests().back().header("Cookie").value_or("").find("thor=") != std::string::npos);
    road.session().sess->jar().clear();
    road.session().sess->jar().addLines(LOGIN_COOKIES);
    road.shop.clearRequests();

    // Twice: the page's own Set-Cookie must not come back on the next read either.
    road.session().fetchItemDetail(FakeShopItem::SKU);
    road.session().fetchItemDetail(FakeShopItem::SKU);

    const auto requests = road.shop.requests();
    QCOMPARE(requests.size(), std::size_t(2));
    for (const auto& request : requests)
        QCOMPARE(request.header("Cookie"), std::nullopt);
    QCOMPARE(road.session().sess->jar().lines(), jarBefore);
}

// As a browser does: a cookie set on the way (a shop's anti-bot check, say)
// goes with the next hop of the same chain, and is gone when the chain ends.
void TestSessionItem::cookiesGoOnAlongARedirectChainOnly()
{
    ShopRoad road{ITEM_PAGES};
    road.item().setItemPage("moved");
    road.shop.route("GET", "item.jd.com", "/" + std::string(FakeShopItem::SKU) + ".html",
                    [](const ShopRequest&) {
                        return ShopResponse::redirect("https://item.jd.com/moved.html", 302)
                            .setCookie("hop=1; Path=/; Secure");
                    });

    road.session().fetchItemDetail(FakeShopItem::SKU);
    road.session().fetchItemDetail(FakeShopItem::SKU);

    const auto requests = road.shop.requests();
    QCOMPARE(requests.size(), std::size_t(4));
    QCOMPARE(requests[0].header("Cookie"), std::nullopt);
    QCOMPARE(requests[1].header("Cookie"), std::optional<std::string>("hop=1"));
    QCOMPARE(requests[2].header("Cookie"), std::nullopt); // a new chain starts with none
    QCOMPARE(requests[3].header("Cookie"), std::optional<std::string>("hop=1"));
    QCOMPARE(road.session().sess->jar().size(), std::size_t(0));
}

// Supplies main() without a GUI. The moc file is included below because the Q_OBJECT class is
// defined in a .cpp; without it the meta-object code would be missing at link time.
QTEST_GUILESS_MAIN(TestSessionItem)
#include "TestSessionItem.moc"
