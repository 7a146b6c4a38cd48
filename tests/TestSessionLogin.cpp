#include "net/CookieJar.h"
#include "shop/ShopError.h"
#include "support/Gate.h"
#include "support/ShopRoad.h"

#include <QImage>
#include <QRegularExpression>
#include <QtTest>

#include <thread>

namespace {

// Sent with the image and with the poll; the ticket validation sends the other Referer.
const QString QR_REFERER = QStringLiteral("https://passport.jd.com/new/login.aspx");
const QString VALIDATION_REFERER = QStringLiteral("https://passport.jd.com/uc/login?ltype=logout");

// The shop's login pages, with a session that is not logged in.
const ShopRoad::Options LOGIN_PAGES{.parts = ShopRoad::Login, .loggedIn = false};

// The next replies of one path are this fixed one, whatever the request.
void answer(FakeShop& shop, const std::string& host, const std::string& path, int status,
            const QByteArray& body, bool hangUp = false)
{
    ShopResponse response = ShopResponse::text(body.toStdString(), "text/html;charset=UTF-8");
    response.status = status;
    response.hangUp = hangUp;
    shop.route("GET", host, path, [response](const ShopRequest&) { return response; });
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The headers a request sent beyond those libcurl adds on its own, in order.
QStringList ownHeaders(const ShopRequest& request)
{
    // In lower case, because the loop lowers each name before the lookup. Cookie is left out as
    // well, since its content depends on the calls made before.
    static const QStringList clientHeaders{QStringLiteral("host"), QStringLiteral("accept"),
                                           QStringLiteral("cookie")};
    QStringList headers;
    for (const auto& [name, value] : request.headers)
        if (!clientHeaders.contains(qs(name).toLower()))
            headers << qs(name + ": " + value);
    return headers;
}

// Compared with ownHeaders() as a whole list, so an extra, missing or swapped header fails.
QStringList loginHeaders(const QString& referer)
{
    return {QStringLiteral("User-Agent: ") + QLatin1String(DEFAULT_USER_AGENT),
            QStringLiteral("Referer: ") + referer};
}

QList<QPair<QString, QString>> queryOf(const ShopRequest& request)
{
    QList<QPair<QString, QString>> fields;
    for (const auto& [key, value] : request.queryFields())
        fields.append({qs(key), qs(value)});
    return fields;
}

QStringList keysOf(const ShopRequest& request)
{
    QStringList keys;
    for (const auto& key : request.queryKeys())
        keys << qs(key);
    return keys;
}

// The kind of ShopError the call throws; none when it returns.
template <typename Call> std::optional<ShopError::Kind> failureOf(Call call)
{
    try {
        call();
    } catch (const ShopError& error) {
        return error.kind();
    }
    // An expected kind is not equal to nullopt, so a call that returns when it should throw fails
    // the comparison.
    return std::nullopt;
}

} // namespace

// Lets a data column carry a ShopError::Kind and QFETCH read it back. The macro has to stand at
// global scope, outside the unnamed namespace, and before the first use.
Q_DECLARE_METATYPE(ShopError::Kind)

class TestSessionLogin : public QObject
{
    Q_OBJECT

private slots:
    void imageRequest();
    void imageReply_data();
    void imageReply();
    void pollRequest_data();
    void pollRequest();
    void pollSendsTheTokenOfTheLatestImage();
    void pollSendsTheNewestOfTwoTokens();
    void pollOutcome_data();
    void pollOutcome();
    void pollFailure_data();
    void pollFailure();
    void validationRequest();
    void validationOutcome_data();
    void validationOutcome();
    void validationFailure_data();
    void validationFailure();
    void validationLogsInForTheWholeShop();
    void loginTestAcrossAScan_data();
    void loginTestAcrossAScan();
};

void TestSessionLogin::imageRequest()
{
    ShopRoad road{LOGIN_PAGES};
    const auto image = road.session().getQRcode();

    const auto requests = road.shop.requestsTo("qr.m.jd.com", "/show");
    QCOMPARE(requests.size(), 1u);
    const QList<QPair<QString, QString>> expectedQuery{
        {QStringLiteral("appid"), QStringLiteral("133")},
        {QStringLiteral("size"), QStringLiteral("147")},
        {QStringLiteral("t"), QString::number(road.clock.epochMilliseconds())}};
    QCOMPARE(queryOf(requests[0]), expectedQuery);
    QCOMPARE(ownHeaders(requests[0]), loginHeaders(QR_REFERER));

    QVERIFY(image);
    const QImage decoded = QImage::fromData(QByteArray::fromStdString(*image), "PNG");
    QCOMPARE(decoded.size(), QSize(147, 147));
    QCOMPARE(qs(road.session().sess->jar().value("wlfstk_smdl").value_or("")),
             qs(road.login().tokens().back()));
}

void TestSessionLogin::imageReply_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hasImage");

    // Neither 502 nor 204 gives an image. A 200 without any bytes does give a value, an empty
    // string, so has_value() alone does not prove that there is something to show.
    QTest::newRow("server error") << 502 << QByteArray("<html>502</html>") << false;
    QTest::newRow("no content") << 204 << QByteArray() << false;
    QTest::newRow("empty image") << 200 << QByteArray() << true;
    // The length is given because the ninth of the 11 bytes is a NUL; taken as a C string the data
    // would end after eight. All bytes must come through unchanged.
    QTest::newRow("bytes kept as sent") << 200 << QByteArray("\x89PNG\r\n\x1a\n\0\xff\xfe", 11) << true;
}

void TestSessionLogin::imageReply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, hasImage);

    ShopRoad road{LOGIN_PAGES};
    answer(road.shop, "qr.m.jd.com", "/show", status, body);
    const auto image = road.session().getQRcode();

    QCOMPARE(image.has_value(), hasImage);
    if (hasImage)
        QCOMPARE(QByteArray::fromStdString(*image), body);
}

void TestSessionLogin::pollRequest_data()
{
    QTest::addColumn<bool>("imageFirst");
    QTest::addColumn<QStringList>("keys");

    QTest::newRow("token cookie in the jar")
        << true
        << QStringList{QStringLiteral("appid"), QStringLiteral("callback"), QStringLiteral("token"),
                       QStringLiteral("_")};
    // Without the cookie the token field is left out altogether, not sent empty.
    QTest::newRow("no token cookie") << false
                                     << QStringList{QStringLiteral("appid"), QStringLiteral("callback"),
                                                    QStringLiteral("_")};
}

void TestSessionLogin::pollRequest()
{
    QFETCH(bool, imageFirst);
    QFETCH(QStringList, keys);

    ShopRoad road{LOGIN_PAGES};
    if (imageFirst)
        road.session().getQRcode();
    road.session().getQRcodeTicket();

    const auto requests = road.shop.requestsTo("qr.m.jd.com", "/check");
    QCOMPARE(requests.size(), 1u);
    const ShopRequest& poll = requests[0];
    QCOMPARE(keysOf(poll), keys);
    QCOMPARE(qs(poll.queryValue("appid").value()), QStringLiteral("133"));
    QVERIFY(QRegularExpression(QStringLiteral("^jQuery[1-9][0-9]{6}$"))
                .match(qs(poll.queryValue("callback").value()))
                .hasMatch());
    QCOMPARE(qs(poll.queryValue("_").value()), QString::number(road.clock.epochMilliseconds()));
    if (imageFirst)
        QCOMPARE(qs(poll.queryValue("token").value()), qs(road.login().tokens().back()));
    QCOMPARE(ownHeaders(poll), loginHeaders(QR_REFERER));
}

void TestSessionLogin::pollSendsTheTokenOfTheLatestImage()
{
    ShopRoad road{LOGIN_PAGES};
    road.session().getQRcode();
    road.session().getQRcodeTicket();
    road.session().getQRcode();
    road.session().getQRcodeTicket();

    const auto polls = road.shop.requestsTo("qr.m.jd.com", "/check");
    const auto tokens = road.login().tokens();
    QCOMPARE(polls.size(), 2u);
    QCOMPARE(tokens.size(), 2u);
    QVERIFY(tokens[0] != tokens[1]);
    QCOMPARE(qs(polls[0].queryValue("token").value()), qs(tokens[0]));
    QCOMPARE(qs(polls[1].queryValue("token").value()), qs(tokens[1]));
}

// A login test that could not reach the shop keeps the old jar, old scan
// token and all; the new image's token is the one to poll with.
void TestSessionLogin::pollSendsTheNewestOfTwoTokens()
{
    ShopRoad road{LOGIN_PAGES};
    road.session().sess->jar().addLines({"#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t0\twlfstk_smdl\told-token",
                                         "qr.m.jd.com\tFALSE\t/check\tTRUE\t0\twlfstk_smdl\tolder-token"});
    road.session().getQRcode();
    road.session().getQRcodeTicket();
    QCOMPARE(road.session().sess->jar().size(), std::size_t(4)); // both old tokens, the new one and QRCodeKey
    const auto polls = road.shop.requestsTo("qr.m.jd.com", "/check");
    QCOMPARE(polls.size(), 1u);
    QCOMPARE(qs(polls[0].queryValue("token").value()), qs(road.login().tokens().back()));
}

void TestSessionLogin::pollOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("ticket");

    // The kinds go through the table as int, which needs no meta-type declaration.
    const int isFalse = int(TicketResult::Kind::False);
    const int none = int(TicketResult::Kind::None);
    const int ticket = int(TicketResult::Kind::Ticket);

    QTest::newRow("ticket") << 200 << QByteArray(R"(jQuery1234567({"code":200,"ticket":"AAEAMx"}))") << ticket
                            << QStringLiteral("AAEAMx");
    // The object has to be found inside the callback wrapper. The ticket itself holds braces, so
    // ending the object at the first closing brace would cut the JSON short.
    QTest::newRow("text around the object")
        << 200 << QByteArray("\n/**/ jQuery7654321( {\"code\":200,\"ticket\":\"AAE{x}\"} );\n") << ticket
        << QStringLiteral("AAE{x}");
    QTest::newRow("plain JSON") << 200 << QByteArray(R"({"code":200,"ticket":"t"})") << ticket
                                << QStringLiteral("t");
    // The code is compared as a number: 200.0 equals 200, while the text "200" further down gives
    // None.
    QTest::newRow("code 200.0 is the number")
        << 200 << QByteArray(R"(cb({"code":200.0,"ticket":"t"}))") << ticket << QStringLiteral("t");
    // Empty and null tickets still give the kind Ticket, but hasTicket() is false for them, so the
    // kind alone does not tell whether there is a ticket to validate.
    QTest::newRow("empty ticket") << 200 << QByteArray(R"(cb({"code":200,"ticket":""}))") << ticket
                                  << QString();
    QTest::newRow("null ticket") << 200 << QByteArray(R"(cb({"code":200,"ticket":null}))") << ticket
                                 << QString();
    // A readable code other than the number 200 gives None and does not throw.
    QTest::newRow("not scanned") << 200
                                 << QByteArray(R"(cb({"code":201,"msg":"二维码未扫描 ，请扫描二维码"}))")
                                 << none << QString();
    QTest::newRow("awaiting confirmation") << 200 << QByteArray(R"(cb({"code":202}))") << none << QString();
    QTest::newRow("code as text") << 200 << QByteArray(R"(cb({"code":"200","ticket":"t"}))") << none
                                  << QString();
    // The status outweighs the body, which alone would give a ticket. 204 gives False as well,
    // although it is a success status.
    QTest::newRow("status 500") << 500 << QByteArray(R"(cb({"code":200,"ticket":"t"}))") << isFalse
                                << QString();
    QTest::newRow("status 204") << 204 << QByteArray() << isFalse << QString();
}

void TestSessionLogin::pollOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(QString, ticket);

    ShopRoad road{LOGIN_PAGES};
    answer(road.shop, "qr.m.jd.com", "/check", status, body);
    const TicketResult result = road.session().getQRcodeTicket();

    QCOMPARE(int(result.kind), kind);
    QCOMPARE(qs(result.ticket), ticket);
    QCOMPARE(result.hasTicket(), !ticket.isEmpty());
}

void TestSessionLogin::pollFailure_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<ShopError::Kind>("kind");

    QTest::newRow("no JSON") << QByteArray("<html>系统繁忙</html>") << false << ShopError::Kind::Parse;
    QTest::newRow("broken JSON") << QByteArray(R"(cb({"code":200,}))") << false << ShopError::Kind::Parse;
    QTest::newRow("no code") << QByteArray(R"(cb({"msg":"x"}))") << false << ShopError::Kind::Parse;
    // A missing ticket is a failure, whereas a null one in pollOutcome counts as empty. A ticket
    // of another type, such as the number 7, fails too.
    QTest::newRow("code 200 without ticket")
        << QByteArray(R"(cb({"code":200}))") << false << ShopError::Kind::Parse;
    QTest::newRow("ticket not text") << QByteArray(R"(cb({"code":200,"ticket":7}))") << false
                                     << ShopError::Kind::Parse;
    QTest::newRow("connection dropped") << QByteArray() << true << ShopError::Kind::Network;
}

void TestSessionLogin::pollFailure()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, hangUp);
    QFETCH(ShopError::Kind, kind);

    ShopRoad road{LOGIN_PAGES};
    answer(road.shop, "qr.m.jd.com", "/check", 200, body, hangUp);
    QCOMPARE(failureOf([&] { road.session().getQRcodeTicket(); }), std::optional(kind));
}

void TestSessionLogin::validationRequest()
{
    ShopRoad road{LOGIN_PAGES};
    const std::string ticket = "AAE M/x+y=&z";
    road.session().validateQRcodeTicket(ticket);

    const auto requests = road.shop.requestsTo("passport.jd.com", "/uc/qrCodeTicketValidation");
    QCOMPARE(requests.size(), 1u);
    const QList<QPair<QString, QString>> expectedQuery{{QStringLiteral("t"), qs(ticket)}};
    QCOMPARE(queryOf(requests[0]), expectedQuery);
    QCOMPARE(ownHeaders(requests[0]), loginHeaders(VALIDATION_REFERER));
}

void TestSessionLogin::validationOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");

    // Only the number 0 accepts. The text "0", null and false could pass for zero in a loose
    // comparison; they must be refused, by returning false and not by throwing.
    QTest::newRow("returnCode 0") << 200 << QByteArray(R"({"returnCode":0,"url":"https://www.jd.com"})")
                                  << true;
    QTest::newRow("returnCode text 0") << 200 << QByteArray(R"({"returnCode":"0"})") << false;
    QTest::newRow("returnCode 1") << 200 << QByteArray(R"({"returnCode":1})") << false;
    QTest::newRow("returnCode -1") << 200 << QByteArray(R"({"returnCode":-1})") << false;
    QTest::newRow("returnCode null") << 200 << QByteArray(R"({"returnCode":null})") << false;
    QTest::newRow("returnCode false") << 200 << QByteArray(R"({"returnCode":false})") << false;
    // An error status refuses the ticket even though the body alone would accept it.
    QTest::newRow("status 500") << 500 << QByteArray(R"({"returnCode":0})") << false;
}

void TestSessionLogin::validationOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    ShopRoad road{LOGIN_PAGES};
    answer(road.shop, "passport.jd.com", "/uc/qrCodeTicketValidation", status, body);
    QCOMPARE(road.session().validateQRcodeTicket("AAEAMx"), accepted);
}

void TestSessionLogin::validationFailure_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<ShopError::Kind>("kind");

    // The poll finds its object inside a callback wrapper, but the validation reply must be bare
    // JSON: here the same wrapper is a Parse failure.
    QTest::newRow("JSONP-wrapped") << QByteArray(R"(jQuery1234567({"returnCode":0}))") << false
                                   << ShopError::Kind::Parse;
    QTest::newRow("not JSON") << QByteArray("<html>登录</html>") << false << ShopError::Kind::Parse;
    // Missing and null differ: without returnCode the call throws, with a null one it returns
    // false.
    QTest::newRow("no returnCode") << QByteArray(R"({"url":"https://www.jd.com"})") << false
                                   << ShopError::Kind::Parse;
    QTest::newRow("not an object") << QByteArray("[0]") << false << ShopError::Kind::Parse;
    QTest::newRow("connection dropped") << QByteArray() << true << ShopError::Kind::Network;
}

void TestSessionLogin::validationFailure()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, hangUp);
    QFETCH(ShopError::Kind, kind);

    ShopRoad road{LOGIN_PAGES};
    answer(road.shop, "passport.jd.com", "/uc/qrCodeTicketValidation", 200, body, hangUp);
    QCOMPARE(failureOf([&] { road.session().validateQRcodeTicket("AAEAMx"); }), std::optional(kind));
}

void TestSessionLogin::validationLogsInForTheWholeShop()
{
    ShopRoad road{LOGIN_PAGES};
    road.login().confirmAfter(0);
    road.session().getQRcode();
    const TicketResult poll = road.session().getQRcodeTicket();
    QVERIFY(poll.hasTicket());
    QCOMPARE(qs(poll.ticket), qs(road.login().tickets().back()));

    QVERIFY(road.session().validateQRcodeTicket(poll.ticket));

    QStringList domains;
    for (const auto& line : road.session().sess->jar().lines()) {
        const auto key = CookieJar::keyOf(line);
        const auto& names = FakeShopLogin::loginCookieNames();
        if (std::find(names.begin(), names.end(), key->name) != names.end())
            domains << qs(key->name + "@" + key->domain);
    }
    QCOMPARE(domains, (QStringList{QStringLiteral("thor@.jd.com"), QStringLiteral("pin@.jd.com"),
                                   QStringLiteral("unick@.jd.com")}));
    QCOMPARE(qs(road.session().sess->jar().value("thor").value_or("")), qs(road.login().logins().back()));
}

enum class Scan
{
    None,
    WhileTheTestIsOut,        // validated between the test's request and its reply
    UnderWayAsTheTestGoesOut, // the test's request and reply fall inside the validation
};
Q_DECLARE_METATYPE(Scan)

void TestSessionLogin::loginTestAcrossAScan_data()
{
    QTest::addColumn<Scan>("scan");
    QTest::addColumn<LoginCheck>("found");
    QTest::addColumn<bool>("loggedIn");

    QTest::newRow("no scan: the shop's redirect is an expired login")
        << Scan::None << LoginCheck::Expired << false;
    QTest::newRow("scan while the test is out") << Scan::WhileTheTestIsOut << LoginCheck::Unknown << true;
    QTest::newRow("scan under way as the test goes out")
        << Scan::UnderWayAsTheTestGoesOut << LoginCheck::Unknown << true;
}

// The login test of a purchase that watches its login, sent with the cookies
// from before a QR login and answered after it, must not take the new login
// for expired: the window would show a code just scanned again.
void TestSessionLogin::loginTestAcrossAScan()
{
    QFETCH(Scan, scan);
    QFETCH(LoginCheck, found);
    QFETCH(bool, loggedIn);

    ShopRoad road{LOGIN_PAGES};
    Session& session = road.session();
    Gate testReply;
    Gate validationReply;
    ShopResponse expired;
    expired.status = 302;
    expired.headers = {{"Location", "https://passport.jd.com/uc/login"}};
    road.shop.route("GET", "order.jd.com", "/center/list.action", [&](const ShopRequest&) {
        if (scan == Scan::WhileTheTestIsOut)
            testReply.arriveAndWait();
        return expired;
    });
    road.shop.route("GET", "passport.jd.com", "/uc/qrCodeTicketValidation", [&](const ShopRequest&) {
        if (scan == Scan::UnderWayAsTheTestGoesOut)
            validationReply.arriveAndWait();
        return ShopResponse::text(R"({"returnCode":0})", "application/json");
    });
    session.isLogin = true;

    // What the login worker does once the shop hands it a ticket.
    bool validated = scan == Scan::None;
    auto logIn = [&session, &validated] {
        validated = session.validateQRcodeTicket("AAEAMx");
        session.isLogin = true;
    };
    LoginCheck result = LoginCheck::Valid;
    if (scan == Scan::WhileTheTestIsOut) {
        std::thread test([&] { result = session.checkLogin(); });
        const bool arrived = testReply.waitForArrival();
        if (arrived)
            logIn();
        testReply.open();
        test.join();
        QVERIFY(arrived);
    } else if (scan == Scan::UnderWayAsTheTestGoesOut) {
        std::thread login(logIn);
        const bool arrived = validationReply.waitForArrival();
        if (arrived)
            result = session.checkLogin();
        validationReply.open();
        login.join();
        QVERIFY(arrived);
    } else {
        result = session.checkLogin();
    }
    QVERIFY(validated);
    QCOMPARE(result, found);
    QCOMPARE(session.isLogin.load(), loggedIn);
}

// Supplies main() without a GUI; this test is a program of its own.
QTEST_GUILESS_MAIN(TestSessionLogin)
#include "TestSessionLogin.moc"
