#include "net/CookieJar.h"
#include "net/TransferError.h"
#include "shop/ShopError.h"
#include "support/ShopRoad.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A shop that knows no path until a test routes one; the test makes its sessions itself.
const ShopRoad::Options BARE_SHOP{.parts = ShopRoad::NoPart, .session = false};

const char* LOGIN_PATH = "/center/list.action";

// A jar with a login as the shop leaves it: domain cookies for the whole shop,
// a host cookie, a session cookie and one with an expiry.
std::vector<std::string> loginCookies()
{
    // Tab-separated fields: domain, whether subdomains match, path, secure, expiry, name, value.
    // Expiry 0 marks a session cookie, and the #HttpOnly_ prefix carries the HttpOnly flag. The
    // last line is bound to one host and to /uc, so the login test must not send it.
    return {
        "#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t0\tthor\tLOGIN-SECRET",
        ".jd.com\tTRUE\t/\tFALSE\t2000000000\tpin\tjd_user",
        "passport.jd.com\tFALSE\t/uc\tFALSE\t0\twlfstk_smdl\ttoken123",
    };
}

// Gives the bytes saveCookies() writes for the same lines in the same order;
// saveReplacesFileOwnerOnly compares the two directly.
QByteArray cookieFile(const std::vector<std::string>& lines)
{
    return QByteArray::fromStdString(CookieJar::serialize(lines));
}

// Takes a copy, so the caller's list keeps its order. Lets tests compare jars as sets of lines,
// without relying on the order the jar returns.
std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

class TestSessionCore : public QObject
{
    Q_OBJECT

private slots:
    void noCookieFileMakesNoRequest();
    void unreadableCookieFileCountsAsNone_data();
    void unreadableCookieFileCountsAsNone();
    void loginTestOutcome_data();
    void loginTestOutcome();
    void loginTestWithoutNetworkKeepsJar();
    void wrongCaFailsRequests();
    void saveAndRestoreKeepEveryCookie();
    void saveReplacesFileOwnerOnly();
    void saveFailureReachesCaller();
    void cookieFolderNotTheUsersIsNeverWrittenInto_data();
    void cookieFolderNotTheUsersIsNeverWrittenInto();
    void redirectsStayOnHttps();
    void jarFollowsCookieRules();
    void requestsSeeChangesMadeBetweenThem();
    void oversizedReplyFails();
    void passwordIsGuarded();
};

void TestSessionCore::noCookieFileMakesNoRequest()
{
    ShopRoad road{BARE_SHOP};
    Session session(road.environment());
    QVERIFY(!session.isLogin);
    QCOMPARE(road.shop.requests().size(), size_t(0));
    QVERIFY(!road.dir.exists(QStringLiteral("cookies")));
    QCOMPARE(session.sess->jar().size(), size_t(0));
}

void TestSessionCore::unreadableCookieFileCountsAsNone_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    // The explicit length is needed because the first byte is NUL: without it the array would end
    // there and repeat the row above.
    QTest::newRow("garbage") << QByteArray("\x00\xff garbage", 10);
    // A well-formed cookie line, but without what CookieJar::serialize puts in front of the lines.
    QTest::newRow("missing header") << QByteArray(".jd.com\tTRUE\t/\tFALSE\t0\tthor\tx\n");
    // Loses the last three bytes of a valid file. The whole file must then be rejected, not just
    // the cookie at its end.
    QTest::newRow("cut off while written") << cookieFile(loginCookies()).chopped(3);
    // MAYBE stands where only TRUE or FALSE is allowed; the rest of the file is as serialize
    // writes it.
    QTest::newRow("bad line") << cookieFile({".jd.com\tMAYBE\t/\tFALSE\t0\tthor\tx"});
}

void TestSessionCore::unreadableCookieFileCountsAsNone()
{
    QFETCH(QByteArray, content);
    ShopRoad road{BARE_SHOP};
    road.dir.write(QStringLiteral("cookies/jd.cookies"), content);
    Session session(road.environment());
    QVERIFY(!session.isLogin);
    QCOMPARE(road.shop.requests().size(), size_t(0));
    QCOMPARE(session.sess->jar().size(), size_t(0));
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), content);
}

// Only status 200 counts as logged in. 204 and 304 guard against a looser check such as "below
// 400".
void TestSessionCore::loginTestOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("200 keeps the login") << 200 << true;
    QTest::newRow("redirect to the login page") << 302 << false;
    QTest::newRow("204 is not 200") << 204 << false;
    QTest::newRow("304 is not 200") << 304 << false;
    QTest::newRow("error page") << 500 << false;
}

void TestSessionCore::loginTestOutcome()
{
    QFETCH(int, status);
    QFETCH(bool, loggedIn);
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "order.jd.com", LOGIN_PATH, [status](const ShopRequest&) {
        ShopResponse response = status == 302
                                    ? ShopResponse::redirect("https://passport.jd.com/new/login.aspx")
                                    : ShopResponse::html("<html>orders</html>");
        response.status = status;
        response.setCookie("__jda=visit; Domain=.jd.com; Path=/");
        return response;
    });
    road.shop.route("GET", "passport.jd.com", "/new/login.aspx",
                    [](const ShopRequest&) { return ShopResponse::html("<html>login</html>"); });
    const QByteArray file = cookieFile(loginCookies());
    road.dir.write(QStringLiteral("cookies/jd.cookies"), file);

    Session session(road.environment());

    QCOMPARE(session.isLogin.load(), loggedIn);
    const auto requests = road.shop.requests();
    QCOMPARE(requests.size(), size_t(1)); // a redirect is never followed
    const ShopRequest& request = requests.front();
    QCOMPARE(request.host, std::string("order.jd.com"));
    QCOMPARE(request.path, std::string(LOGIN_PATH));
    QCOMPARE(request.queryKeys(), std::vector<std::string>{"rid"});
    QCOMPARE(*request.queryValue("rid"), std::to_string(road.clock.epochMilliseconds()));
    QVERIFY2(!request.header("User-Agent"), "the login test sends no header of its own");
    const std::string sentCookies = request.header("Cookie").value_or("");
    QVERIFY(sentCookies.find("thor=LOGIN-SECRET") != std::string::npos);
    QVERIFY(sentCookies.find("pin=jd_user") != std::string::npos);
    QVERIFY2(sentCookies.find("wlfstk_smdl") == std::string::npos, "a /uc cookie went to another path");

    if (loggedIn) {
        auto expected = loginCookies();
        expected.push_back(".jd.com\tTRUE\t/\tFALSE\t0\t__jda\tvisit");
        QCOMPARE(sorted(session.sess->jar().lines()), sorted(expected));
    } else {
        QCOMPARE(session.sess->jar().size(), size_t(0));
    }
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), file);
}

void TestSessionCore::loginTestWithoutNetworkKeepsJar()
{
    ShopRoad road{BARE_SHOP};
    road.dir.write(QStringLiteral("cookies/jd.cookies"), cookieFile(loginCookies()));
    NetworkOptions nowhere;
    {
        FakeShop closed; // take a port, then free it: nothing listens there
        nowhere = closed.network();
    }
    Session session(SessionEnvironment{road.dir.path(), nowhere, &road.clock});
    QVERIFY(!session.isLogin);
    QCOMPARE(sorted(session.sess->jar().lines()), sorted(loginCookies()));
}

void TestSessionCore::wrongCaFailsRequests()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "order.jd.com", LOGIN_PATH,
                    [](const ShopRequest&) { return ShopResponse::html("ok"); });
    road.dir.write(QStringLiteral("cookies/jd.cookies"), cookieFile(loginCookies()));
    Session session(SessionEnvironment{road.dir.path(), road.shop.networkWithWrongCa(), &road.clock});
    QVERIFY(!session.isLogin);
    QCOMPARE(session.sess->jar().size(), loginCookies().size());
    QCOMPARE(road.shop.requests().size(), size_t(0)); // the handshake failed before any request

    HttpRequest request;
    request.host = "order.jd.com";
    request.path = LOGIN_PATH;
    try {
        session.sess->perform(request);
        QFAIL("a certificate from an untrusted CA was accepted");
    } catch (const TransferError& e) {
        QCOMPARE(e.kind(), TransferError::Kind::Failed);
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("certificate"), Qt::CaseInsensitive),
                 e.what());
    }
}

void TestSessionCore::saveAndRestoreKeepEveryCookie()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "passport.jd.com", "/set", [](const ShopRequest&) {
        return ShopResponse::html("ok")
            .setCookie("thor=LOGIN; Domain=.jd.com; Path=/; Secure; HttpOnly")
            .setCookie("pinId=abc; Domain=.jd.com; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT")
            .setCookie("wlfstk_smdl=tok; Path=/uc")
            .setCookie("ceshi3.com=000; Domain=.jd.com; Path=/");
    });
    road.shop.route("GET", "order.jd.com", LOGIN_PATH,
                    [](const ShopRequest&) { return ShopResponse::html("ok"); });
    std::vector<std::string> saved;
    {
        Session session(road.environment());
        HttpRequest request;
        request.host = "passport.jd.com";
        request.path = "/set";
        session.sess->perform(request);
        saved = session.sess->jar().lines();
        QCOMPARE(saved.size(), size_t(4));
        session.saveCookies();
    }
    QVERIFY(road.dir.exists(QStringLiteral("cookies/jd.cookies")));

    Session restored(road.environment());
    QVERIFY(restored.isLogin);
    QCOMPARE(sorted(restored.sess->jar().lines()), sorted(saved));
    QCOMPARE(restored.sess->jar().value("wlfstk_smdl"), std::optional<std::string>("tok"));
    const auto sent = road.shop.requestsTo("order.jd.com", LOGIN_PATH).front().header("Cookie").value_or("");
    QVERIFY2(sent.find("thor=LOGIN") != std::string::npos, sent.c_str());
}

void TestSessionCore::saveReplacesFileOwnerOnly()
{
    ShopRoad road{BARE_SHOP};
    road.dir.write(QStringLiteral("cookies/jd.cookies"), QByteArray(4096, 'x')); // an older, longer file
    Session session(road.environment());
    session.sess->jar().addLines(loginCookies());
    session.saveCookies();

    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), cookieFile(loginCookies()));
    const QFileInfo file(road.dir.filePath(QStringLiteral("cookies/jd.cookies")));
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QFileInfo folder(road.dir.filePath(QStringLiteral("cookies")));
    QCOMPARE(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    QCOMPARE(QDir(folder.filePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("jd.cookies")});
}

void TestSessionCore::saveFailureReachesCaller()
{
    ShopRoad road{BARE_SHOP};
    road.dir.write(QStringLiteral("cookies"), "a file where the directory should be");
    Session session(road.environment());
    session.sess->jar().addLines(loginCookies());
    QVERIFY_THROWS_EXCEPTION(ShopError, session.saveCookies());
    QCOMPARE(session.sess->jar().size(), loginCookies().size());
}

void TestSessionCore::cookieFolderNotTheUsersIsNeverWrittenInto_data()
{
    QTest::addColumn<bool>("othersOwn");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("link"); // cookies/ a link to the folder, which lies elsewhere
    QTest::addColumn<bool>("written");
    QTest::newRow("owned by another user") << true << 0700 << false << false;
    QTest::newRow("owned by another user, of mode 0777") << true << 0777 << false << false;
    QTest::newRow("a link to another user's folder") << true << 0700 << true << false;
    QTest::newRow("the user's own, of mode 0777") << false << 0777 << false << true;
    QTest::newRow("a link to the user's own folder of mode 0777") << false << 0777 << true << true;
}

// The folder someone else owns keeps its mode too: root could change it, and
// must not make another user's folder its own.
void TestSessionCore::cookieFolderNotTheUsersIsNeverWrittenInto()
{
    QFETCH(bool, othersOwn);
    QFETCH(int, mode);
    QFETCH(bool, link);
    QFETCH(bool, written);
    if (othersOwn && ::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
    ShopRoad road{BARE_SHOP};
    QTemporaryDir elsewhere;
    const QString folder =
        link ? elsewhere.filePath(QStringLiteral("cookies")) : road.dir.filePath(QStringLiteral("cookies"));
    QVERIFY(QDir().mkpath(folder));
    if (link)
        QVERIFY(QFile::link(folder, road.dir.filePath(QStringLiteral("cookies"))));
    const QByteArray name = QFile::encodeName(folder);
    QVERIFY(::chmod(name.constData(), mode_t(mode)) == 0);
    if (othersOwn)
        QVERIFY(::chown(name.constData(), 65534, 65534) == 0);
    Session session(road.environment());
    session.sess->jar().addLines(loginCookies());

    struct stat info
    {
    };
    if (written) {
        session.saveCookies();
        QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), cookieFile(loginCookies()));
        QVERIFY(::stat(name.constData(), &info) == 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        return;
    }
    try {
        session.saveCookies();
        QFAIL("the login was written into a folder that is not the user's");
    } catch (const ShopError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("cookies 文件夹属于其他用户")),
                 e.what());
    }
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(::stat(name.constData(), &info) == 0);
    QCOMPARE(info.st_mode & 07777, mode_t(mode));
    QCOMPARE(info.st_uid, uid_t(65534));
}

void TestSessionCore::redirectsStayOnHttps()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "item.jd.com", "/to-http",
                    [](const ShopRequest&) { return ShopResponse::redirect("http://item.jd.com/plain"); });
    road.shop.route("GET", "item.jd.com", "/loop",
                    [](const ShopRequest&) { return ShopResponse::redirect("https://item.jd.com/loop"); });
    road.shop.route("GET", "item.jd.com", "/hop", [](const ShopRequest&) {
        return ShopResponse::redirect("https://cart.jd.com/landing")
            .setCookie("hop=1; Domain=.jd.com; Path=/");
    });
    road.shop.route("GET", "cart.jd.com", "/landing", [](const ShopRequest& request) {
        return ShopResponse::text(request.header("Cookie").value_or("none"));
    });
    Session session(road.environment());

    HttpRequest request;
    request.host = "item.jd.com";
    request.path = "/hop";
    QCOMPARE(session.sess->perform(request).body, std::string("hop=1"));

    for (const char* path : {"/to-http", "/loop"}) {
        request.path = path;
        QVERIFY_THROWS_EXCEPTION(TransferError, session.sess->perform(request));
    }
    QCOMPARE(road.shop.requestsTo("item.jd.com", "/loop").size(), size_t(21)); // the first and 20 redirects
}

void TestSessionCore::jarFollowsCookieRules()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "passport.jd.com", "/set", [](const ShopRequest&) {
        return ShopResponse::html("ok")
            .setCookie("shop=1; Domain=.jd.com; Path=/")
            .setCookie("hostonly=1; Path=/")
            .setCookie("deep=1; Domain=.jd.com; Path=/deep")
            .setCookie("gone=1; Domain=.jd.com; Path=/");
    });
    road.shop.route("GET", "passport.jd.com", "/expire", [](const ShopRequest&) {
        return ShopResponse::html("ok").setCookie(
            "gone=; Domain=.jd.com; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    });
    for (const char* path : {"/", "/deep/x"})
        road.shop.route("GET", "cart.jd.com", path,
                        [](const ShopRequest&) { return ShopResponse::text("ok"); });
    Session session(road.environment());
    auto get = [&](const std::string& host, const std::string& path) {
        HttpRequest request;
        request.host = host;
        request.path = path;
        session.sess->perform(request);
    };
    get("passport.jd.com", "/set");
    get("cart.jd.com", "/");
    get("cart.jd.com", "/deep/x");
    get("passport.jd.com", "/expire");
    get("cart.jd.com", "/");

    const auto carts = road.shop.requestsTo("cart.jd.com", "/");
    const auto first = carts.front().header("Cookie").value_or("");
    QVERIFY2(first == "shop=1; gone=1" || first == "gone=1; shop=1", first.c_str());
    QCOMPARE(carts.back().header("Cookie").value_or(""), std::string("shop=1"));
    const auto deep = road.shop.requestsTo("cart.jd.com", "/deep/x").front().header("Cookie").value_or("");
    QVERIFY2(deep.find("deep=1") != std::string::npos && deep.find("hostonly") == std::string::npos,
             deep.c_str());
    QVERIFY(!session.sess->jar().value("gone"));
}

// The handle that served a request keeps its cookies for the next one; a
// change another thread makes to the jar in between must still go out.
void TestSessionCore::requestsSeeChangesMadeBetweenThem()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "cart.jd.com", "/set", [](const ShopRequest&) {
        return ShopResponse::text("ok").setCookie("mine=1; Domain=.jd.com; Path=/");
    });
    road.shop.route("GET", "cart.jd.com", "/echo", [](const ShopRequest& request) {
        return ShopResponse::text(request.header("Cookie").value_or(""));
    });
    Session session(road.environment());
    auto get = [&](const std::string& path) {
        HttpRequest request;
        request.host = "cart.jd.com";
        request.path = path;
        return session.sess->perform(request).body;
    };
    get("/set");
    QCOMPARE(get("/echo"), std::string("mine=1"));
    session.sess->jar().addLines({".jd.com\tTRUE\t/\tFALSE\t0\tother\t2"});
    const std::string both = get("/echo");
    QVERIFY2(both == "mine=1; other=2" || both == "other=2; mine=1", both.c_str());
    session.sess->jar().clear();
    QCOMPARE(get("/echo"), std::string());
}

void TestSessionCore::oversizedReplyFails()
{
    ShopRoad road{BARE_SHOP};
    road.shop.route("GET", "item.jd.com", "/huge", [](const ShopRequest&) {
        return ShopResponse::html(std::string(HttpClient::MAX_BODY + 1, 'a'));
    });
    Session session(road.environment());
    HttpRequest request;
    request.host = "item.jd.com";
    request.path = "/huge";
    QVERIFY_THROWS_EXCEPTION(TransferError, session.sess->perform(request));
}

void TestSessionCore::passwordIsGuarded()
{
    ShopRoad road{BARE_SHOP};
    Session session(road.environment());
    QVERIFY(!session.passwordCopy());
    session.setPassword(std::string("123456"));
    QCOMPARE(session.passwordCopy(), std::optional<std::string>("123456"));
    session.setPassword(std::string());
    QCOMPARE(session.passwordCopy(), std::optional<std::string>(""));
}

QTEST_GUILESS_MAIN(TestSessionCore)
#include "TestSessionCore.moc"
