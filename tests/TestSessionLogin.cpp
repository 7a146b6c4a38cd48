/*
 * Checks the QR-code login against a fake shop. getQRcode fetches the image and leaves the scan
 * token in the jar, getQRcodeTicket polls with that token for a ticket, and validateQRcodeTicket
 * trades the ticket for login cookies. For each call one test looks at the exact request, and
 * tables then feed in fixed replies through LoginShop::answer to see which result or failure they
 * give. The last test runs the three calls in that order on one session, whose cookie jar carries
 * the state from step to step.
 */
#include "CookieJar.h"
#include "FakeClock.h"
#include "FakeShop.h"
#include "FakeShopLogin.h"
#include "Session.h"
#include "ShopError.h"
#include "TestProgramDir.h"

#include <QImage>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Sent with the image and with the poll; the ticket validation sends the other Referer.
const QString QR_REFERER = QStringLiteral("https://passport.jd.com/new/login.aspx");
const QString VALIDATION_REFERER = QStringLiteral("https://passport.jd.com/uc/login?ltype=logout");

// A session on the fake shop, in a program directory of its own.
struct LoginShop
{
    FakeShop shop;
    FakeShopLogin login{shop};
    FakeClock clock;
    TestProgramDir dir;
    // Initialised last, since it needs the directory, the network options and the clock's address
    // from the members above, and so destroyed first.
    Session session{SessionEnvironment{dir.path(), shop.network(), &clock}};

    // The next replies of one path are this fixed one, whatever the request.
    void answer(const std::string& host, const std::string& path, int status, const QByteArray& body,
                bool hangUp = false)
    {
        ShopResponse response = ShopResponse::text(body.toStdString(), "text/html;charset=UTF-8");
        response.status = status;
        response.hangUp = hangUp;
        // The lambda holds its own copy of the response, since the requests come after answer()
        // has returned.
        shop.route("GET", host, path, [response](const ShopRequest&) { return response; });
    }
};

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
};

void TestSessionLogin::imageRequest()
{
    LoginShop shop;
    const auto image = shop.session.getQRcode();

    const auto requests = shop.shop.requestsTo("qr.m.jd.com", "/show");
    QCOMPARE(requests.size(), 1u);
    // Fixes the order of the fields as well as their values. The clock is read after the call,
    // which works because the fake clock does not move by itself.
    const QList<QPair<QString, QString>> expectedQuery{
        {QStringLiteral("appid"), QStringLiteral("133")},
        {QStringLiteral("size"), QStringLiteral("147")},
        {QStringLiteral("t"), QString::number(shop.clock.epochMilliseconds())}};
    QCOMPARE(queryOf(requests[0]), expectedQuery);
    QCOMPARE(ownHeaders(requests[0]), loginHeaders(QR_REFERER));

    QVERIFY(image);
    const QImage decoded = QImage::fromData(QByteArray::fromStdString(*image), "PNG");
    QCOMPARE(decoded.size(), QSize(147, 147));
    // The image reply sets the token cookie, and it has to be in the jar by now for the next poll
    // to send it.
    QCOMPARE(qs(shop.session.sess->jar().value("wlfstk_smdl").value_or("")), qs(shop.login.tokens().back()));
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

    LoginShop shop;
    shop.answer("qr.m.jd.com", "/show", status, body);
    const auto image = shop.session.getQRcode();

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

    LoginShop shop;
    if (imageFirst)
        shop.session.getQRcode();
    shop.session.getQRcodeTicket();

    const auto requests = shop.shop.requestsTo("qr.m.jd.com", "/check");
    QCOMPARE(requests.size(), 1u);
    const ShopRequest& poll = requests[0];
    QCOMPARE(keysOf(poll), keys);
    QCOMPARE(qs(poll.queryValue("appid").value()), QStringLiteral("133"));
    // The callback ends in a number from 1000000 to 9999999, seven digits with no leading zero.
    // Only this form is checked, not a fixed value.
    QVERIFY(QRegularExpression(QStringLiteral("^jQuery[1-9][0-9]{6}$"))
                .match(qs(poll.queryValue("callback").value()))
                .hasMatch());
    QCOMPARE(qs(poll.queryValue("_").value()), QString::number(shop.clock.epochMilliseconds()));
    if (imageFirst)
        QCOMPARE(qs(poll.queryValue("token").value()), qs(shop.login.tokens().back()));
    QCOMPARE(ownHeaders(poll), loginHeaders(QR_REFERER));
}

// Image and poll alternate, so each poll must carry the token of the image just before it. The two
// tokens are first shown to differ; otherwise a poll with the stale one would pass.
void TestSessionLogin::pollSendsTheTokenOfTheLatestImage()
{
    LoginShop shop;
    shop.session.getQRcode();
    shop.session.getQRcodeTicket();
    shop.session.getQRcode();
    shop.session.getQRcodeTicket();

    const auto polls = shop.shop.requestsTo("qr.m.jd.com", "/check");
    const auto tokens = shop.login.tokens();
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
    LoginShop shop;
    // Cookies are told apart by name, domain and path, so old and new tokens stand side by side.
    // Both old lines match the poll's address, and the second is even bound to its host and path,
    // yet the new token must win. Expiry 0 marks a session cookie.
    shop.session.sess->jar().addLines({"#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t0\twlfstk_smdl\told-token",
                                       "qr.m.jd.com\tFALSE\t/check\tTRUE\t0\twlfstk_smdl\tolder-token"});
    shop.session.getQRcode();
    shop.session.getQRcodeTicket();
    QCOMPARE(shop.session.sess->jar().size(), std::size_t(4)); // both old tokens, the new one and QRCodeKey
    const auto polls = shop.shop.requestsTo("qr.m.jd.com", "/check");
    QCOMPARE(polls.size(), 1u);
    QCOMPARE(qs(polls[0].queryValue("token").value()), qs(shop.login.tokens().back()));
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

    LoginShop shop;
    shop.answer("qr.m.jd.com", "/check", status, body);
    const TicketResult result = shop.session.getQRcodeTicket();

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

    LoginShop shop;
    // The status is 200 for every row, so the failure comes from the body or from the dropped
    // connection.
    shop.answer("qr.m.jd.com", "/check", 200, body, hangUp);
    QCOMPARE(failureOf([&] { shop.session.getQRcodeTicket(); }), std::optional(kind));
}

void TestSessionLogin::validationRequest()
{
    LoginShop shop;
    // Space, slash, plus, equals sign and ampersand can all have a meaning in a query. Left bare,
    // the & would end t early and start a second field z; the comparison expects one field with
    // the whole ticket.
    const std::string ticket = "AAE M/x+y=&z";
    shop.session.validateQRcodeTicket(ticket);

    const auto requests = shop.shop.requestsTo("passport.jd.com", "/uc/qrCodeTicketValidation");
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

    LoginShop shop;
    shop.answer("passport.jd.com", "/uc/qrCodeTicketValidation", status, body);
    QCOMPARE(shop.session.validateQRcodeTicket("AAEAMx"), accepted);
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

    LoginShop shop;
    shop.answer("passport.jd.com", "/uc/qrCodeTicketValidation", 200, body, hangUp);
    QCOMPARE(failureOf([&] { shop.session.validateQRcodeTicket("AAEAMx"); }), std::optional(kind));
}

void TestSessionLogin::validationLogsInForTheWholeShop()
{
    LoginShop shop;
    // With 0 the very first poll brings the ticket, so the test needs no loop.
    shop.login.confirmAfter(0);
    shop.session.getQRcode();
    const TicketResult poll = shop.session.getQRcodeTicket();
    QVERIFY(poll.hasTicket());
    QCOMPARE(qs(poll.ticket), qs(shop.login.tickets().back()));

    QVERIFY(shop.session.validateQRcodeTicket(poll.ticket));

    QStringList domains;
    for (const auto& line : shop.session.sess->jar().lines()) {
        const auto key = CookieJar::keyOf(line);
        const auto& names = FakeShopLogin::loginCookieNames();
        // The jar also holds cookies from the scan, so only the names that make up the login are
        // collected.
        if (std::find(names.begin(), names.end(), key->name) != names.end())
            domains << qs(key->name + "@" + key->domain);
    }
    // The leading dot makes each cookie valid for all hosts under the domain, not just the one
    // that set it. The extra parentheses keep the commas in the braces from splitting the macro's
    // argument.
    QCOMPARE(domains, (QStringList{QStringLiteral("thor@.jd.com"), QStringLiteral("pin@.jd.com"),
                                   QStringLiteral("unick@.jd.com")}));
    // The jar must hold the login issued last, not just some cookie of that name.
    QCOMPARE(qs(shop.session.sess->jar().value("thor").value_or("")), qs(shop.login.logins().back()));
}

// Supplies main() without a GUI; this test is a program of its own.
QTEST_GUILESS_MAIN(TestSessionLogin)
#include "TestSessionLogin.moc"
