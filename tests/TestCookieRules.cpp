#include "net/CookieJar.h"
#include "net/CookieRules.h"
#include "net/HttpClient.h"
#include "net/TransferError.h"
#include "practice/FakeShop.h"

#include <QtTest>

#include <algorithm>
#include <ctime>
#include <mutex>

// Every case here is decided by libcurl itself: the same jar goes through a
// real libcurl transfer to the fake shop and through CookieRules, and the two
// must agree byte for byte.

using Lines = std::vector<std::string>;
// Qt's test tables can only hold types known to its meta-type system; the same goes for
// std::string further down.
Q_DECLARE_METATYPE(Lines)

namespace {

// Both hosts share a parent domain, but only one lies below its m subdomain, so a domain cookie
// may fit one, both or neither.
const char* const HOSTS[] = {"api.m.jd.com", "trade.jd.com"};
// Two targets carry a query, one with a slash in it, which must not be taken for part of the path.
// cookieLineLimit_data() picks the first two by position.
const char* const TARGETS[] = {"/api", "/shopping/order/getOrderInfo.action?rid=1", "/", "/a/b?x=/c"};

// A Netscape line as libcurl dumps it; tail matching follows the leading dot.
std::string line(const std::string& domain, const std::string& path, const std::string& name,
                 const std::string& value = "v", long long expiry = 0, bool secure = false,
                 bool httpOnly = false)
{
    // The fields are domain, tail flag, path, secure flag, expiry, name and value, parted by tabs.
    // Expiry 0 means a session cookie. The format has no column for HttpOnly, hence the prefix on
    // the domain.
    const bool tail = domain.starts_with('.');
    return (httpOnly ? "#HttpOnly_" : "") + domain + (tail ? "\tTRUE\t" : "\tFALSE\t") + path +
           (secure ? "\tTRUE\t" : "\tFALSE\t") + std::to_string(expiry) + "\t" + name + "\t" + value;
}

// A line with its tail-match flag written out, whatever the domain looks like.
std::string rawLine(const std::string& domain, const std::string& tail, const std::string& name)
{
    // Lets the flag contradict the leading dot, which line() cannot do. The rest is fixed: path
    // "/", not secure, a session cookie with value v.
    return domain + "\t" + tail + "\t/\tFALSE\t0\t" + name + "\tv";
}

// Lines that differ only by an expiry libcurl took a second later than we did.
bool sameButClock(const std::string& ours, const std::string& curls)
{
    // Splits at each tab and keeps empty fields, so a line with an empty value still gives seven
    // parts.
    const auto fields = [](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (auto tab = text.find('\t'); tab != std::string::npos; tab = text.find('\t', start)) {
            parts.push_back(text.substr(start, tab - start));
            start = tab + 1;
        }
        parts.push_back(text.substr(start));
        return parts;
    };
    auto a = fields(ours), b = fields(curls);
    // A value that holds a tab gives more than seven fields; such lines must be equal as they
    // stand.
    if (a.size() != 7 || b.size() != 7)
        return false;
    // The caller reads its time before the request, so libcurl can only be later. With 1000 on our
    // side, 1000 and 1001 pass, 999 and 1002 do not. The expiry is then copied over so that the
    // other six fields are compared exactly.
    const long long skew = std::atoll(b[4].c_str()) - std::atoll(a[4].c_str());
    a[4] = b[4];
    return a == b && (skew == 0 || skew == 1);
}

// Expiry 0 is a session cookie and does not expire, and an expiry equal to `now` still counts as
// live.
bool expiredLine(const std::string& text, long long now)
{
    const auto key = CookieJar::keyOf(text);
    std::size_t at = 0;
    // Steps over four tabs to the fifth field. When a tab is missing, npos + 1 wraps to 0, so the
    // position stays inside the text.
    for (int i = 0; i < 4; ++i)
        at = text.find('\t', at) + 1;
    const long long expiry = std::atoll(text.c_str() + at);
    return key && expiry != 0 && expiry < now;
}

QString joined(const Lines& lines)
{
    QStringList list;
    for (const auto& text : lines)
        list << QString::fromStdString(text);
    return list.join(QLatin1Char('\n'));
}

// Every row of a table, once per host and target.
void addForEveryRequest(const char* name, const Lines& jar, const std::string& setCookie = {})
{
    // Two hosts and four targets turn each case into eight rows. The values are streamed in the
    // order addColumns() declares the columns, and both must change together.
    for (const char* host : HOSTS)
        for (const char* target : TARGETS)
            QTest::addRow("%s %s%s", name, host, target)
                << jar << setCookie << std::string(host) << std::string(target);
}

} // namespace

Q_DECLARE_METATYPE(std::string)

class TestCookieRules : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once, before the other slots.
    void initTestCase();
    void cookieHeaderAsLibcurl_data();
    void cookieHeaderAsLibcurl();
    void cookieLineLimit_data();
    void cookieLineLimit();
    void firstCookieOverLimitHangsLibcurl();
    void setCookieAsLibcurl_data();
    void setCookieAsLibcurl();

private:
    // What libcurl sent on a request to host+target with this jar.
    std::optional<std::string> sentCookie(const std::string& host, const std::string& target,
                                          const std::string& method = "GET", bool ownAccept = false);
    void addColumns();

    // The client is built from this shop's network and the jar's address, so both are declared
    // before it and outlive it.
    std::unique_ptr<FakeShop> shop_;
    CookieJar jar_;
    std::unique_ptr<HttpClient> client_;
    // Guards replySetCookie_, which the test writes and the route handlers read while they serve a
    // request.
    std::mutex replyMutex_;
    std::string replySetCookie_; // the Set-Cookie of the next reply; none when empty
};

void TestCookieRules::initTestCase()
{
    shop_ = std::make_unique<FakeShop>();
    for (const char* host : HOSTS) {
        for (const char* target : TARGETS) {
            const std::string text = target;
            for (const char* method : {"GET", "POST"}) {
                // Routes go by path alone, so the query is cut off: "/a/b?x=/c" is served as
                // "/a/b". Without a '?', find() gives npos and substr() keeps the whole text.
                shop_->route(method, host, text.substr(0, text.find('?')), [this](const ShopRequest&) {
                    auto reply = ShopResponse::text("ok");
                    std::lock_guard lock(replyMutex_);
                    // An empty string leaves the header out altogether, since an empty Set-Cookie
                    // would be a case of its own.
                    if (!replySetCookie_.empty())
                        reply.setCookie(replySetCookie_);
                    return reply;
                });
            }
        }
    }
    client_ = std::make_unique<HttpClient>(shop_->network(), &jar_);
}

// Returns no value when the request had no Cookie header, which is different from an empty one.
// The answer is read from the last request the shop recorded, so requests must go out one at a
// time.
std::optional<std::string> TestCookieRules::sentCookie(const std::string& host, const std::string& target,
                                                       const std::string& method, bool ownAccept)
{
    HttpRequest request;
    request.method = method;
    request.host = host;
    request.path = target;
    if (method == "POST")
        request.body = "a=b";
    if (ownAccept)
        request.headers = {{"Accept", "text/html"}, {"User-Agent", "Trovix"}};
    const HttpReply reply = client_->perform(request);
    // Ends the whole program: a host or target without a route is a mistake in the tables, and its
    // result would say nothing about cookies.
    if (reply.status != 200)
        qFatal("the fake shop did not route %s%s", host.c_str(), target.c_str());
    return shop_->requests().back().header("Cookie");
}

// Shared by both tables that addForEveryRequest() fills.
void TestCookieRules::addColumns()
{
    QTest::addColumn<Lines>("jar");
    QTest::addColumn<std::string>("setCookie");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<std::string>("target");
}

void TestCookieRules::cookieHeaderAsLibcurl_data()
{
    addColumns();
    // The rows around this time keep 100 s and 100000 s away from it, so the time the table takes
    // to run does not change their outcome.
    const long long now = std::time(nullptr);

    // No expected headers are written down in this table; libcurl's own request supplies them when
    // the row runs.
    addForEveryRequest("empty jar", {});
    // Covers dotted domains, bare hosts, upper case and whole top-level domains. The notAtDot rows
    // are endings of a host name as text, but do not start at one of its dots.
    addForEveryRequest("domains", {
                                      line(".jd.com", "/", "dotted"),
                                      line("jd.com", "/", "hostJd"),
                                      line(".m.jd.com", "/", "dottedM"),
                                      line("m.jd.com", "/", "hostM"),
                                      line(".api.m.jd.com", "/", "dottedApi"),
                                      line("api.m.jd.com", "/", "hostApi"),
                                      line(".trade.jd.com", "/", "dottedTrade"),
                                      line("trade.jd.com", "/", "hostTrade"),
                                      line(".JD.COM", "/", "upper"),
                                      line("TRADE.jd.com", "/", "upperTrade"),
                                      line(".pi.m.jd.com", "/", "notAtDot"),
                                      line(".ade.jd.com", "/", "notAtDot2"),
                                      line(".other.com", "/", "other"),
                                      line(".com", "/", "com"),
                                      line(".cn", "/", "cn"),
                                  });
    // Here the flag and the leading dot disagree, which shows which of them decides about
    // subdomains.
    addForEveryRequest("tail flag against dot", {
                                                    rawLine(".jd.com", "FALSE", "dotNoTail"),
                                                    rawLine("jd.com", "TRUE", "tailNoDot"),
                                                    rawLine("..jd.com", "TRUE", "twoDots"),
                                                    rawLine(".trade.jd.com", "FALSE", "dotNoTailTrade"),
                                                });
    // "/ap" begins "/api" and "/shop" begins "/shopping" as text, but neither ends at a path
    // segment. The others try a trailing slash, upper case, a query, quotes, a missing first slash
    // and a doubled one.
    addForEveryRequest("paths", {
                                    line(".jd.com", "/a", "pA"),
                                    line(".jd.com", "/a/", "pASlash"),
                                    line(".jd.com", "/ab", "pAb"),
                                    line(".jd.com", "/a/b", "pAB"),
                                    line(".jd.com", "/a/b/c", "pABC"),
                                    line(".jd.com", "/ap", "pAp"),
                                    line(".jd.com", "/api", "pApi"),
                                    line(".jd.com", "/api/", "pApiSlash"),
                                    line(".jd.com", "/API", "pApiUpper"),
                                    line(".jd.com", "/shop", "pShop"),
                                    line(".jd.com", "/shopping", "pShopping"),
                                    line(".jd.com", "/shopping/", "pShoppingSlash"),
                                    line(".jd.com", "/shopping/order", "pOrder"),
                                    line(".jd.com", "/shopping/order/getOrderInfo.action", "pAction"),
                                    line(".jd.com", "/shopping/order/getOrderInfo.action?rid=1", "pQuery"),
                                    line(".jd.com", "\"/api\"", "pQuoted"),
                                    line(".jd.com", "api", "pNoSlash"),
                                    line(".jd.com", "//", "pDoubleSlash"),
                                });
    // The expiries run from 0, a session cookie, through 1, long past, to the largest value a long
    // long holds.
    addForEveryRequest("flags and expiry", {
                                               line(".jd.com", "/", "secure", "v", 0, true),
                                               line(".jd.com", "/", "httpOnly", "v", 0, false, true),
                                               line(".jd.com", "/", "both", "v", 0, true, true),
                                               line(".jd.com", "/", "expired", "v", now - 100),
                                               line(".jd.com", "/", "expiredLongAgo", "v", 1),
                                               line(".jd.com", "/", "future", "v", now + 100000),
                                               line(".jd.com", "/", "farFuture", "v", 9223372036854775807LL),
                                               line(".jd.com", "/", "session", "v", 0),
                                           });
    // Ties on path length, then domain length, then name length.
    addForEveryRequest("order", {
                                    line(".jd.com", "/", "old"),
                                    line(".jd.com", "/", "mid"),
                                    line(".jd.com", "/", "new"),
                                    line(".jd.com", "/", "longer"),
                                    line("trade.jd.com", "/", "tr"),
                                    line(".m.jd.com", "/", "m"),
                                    line("api.m.jd.com", "/", "ap"),
                                    line(".jd.com", "/a", "x"),
                                    line(".jd.com", "/api", "y"),
                                    line("trade.jd.com", "/api", "z"),
                                    line(".jd.com", "/", "a"),
                                });
    // The values name the domain or path, so a failure shows which of the cookies called n went
    // out. Lines meant to replace another come after it.
    addForEveryRequest("same name", {
                                        line(".jd.com", "/", "n", "jd"),
                                        line("trade.jd.com", "/", "n", "trade"),
                                        line(".m.jd.com", "/", "n", "m"),
                                        line("api.m.jd.com", "/", "n", "api"),
                                        line(".jd.com", "/api", "n", "jdApi"),
                                        line(".jd.com", "/", "N", "upperReplacesLower"),
                                        line(".jd.com", "/api/", "n", "slashReplacesApi"),
                                        line(".jd.com", "/API", "n", "upperPath"),
                                    });
    // Values that a parser might trim, unquote or split at ';' or '='.
    addForEveryRequest("values", {
                                     line(".jd.com", "/", "empty", ""),
                                     line(".jd.com", "/", "spaced", "a b"),
                                     line(".jd.com", "/", "quoted", "\"q\""),
                                     line(".jd.com", "/", "eq", "a=b;c"),
                                     line(".jd.com", "/", "utf8", "\xe4\xb8\xad"),
                                 });
    // A __Host- cookie must be secure, bound to one host and have path "/"; a __Secure- cookie
    // must be secure. The rows named tail, insecure and path each break one of these, and others
    // change the prefix's letter case.
    addForEveryRequest("prefixes", {
                                       line(".jd.com", "/", "__Host-tail", "v", 0, true),
                                       line("trade.jd.com", "/", "__Host-trade", "v", 0, true),
                                       line("api.m.jd.com", "/", "__Host-api", "v", 0, true),
                                       line("api.m.jd.com", "/", "__Host-insecure"),
                                       line("api.m.jd.com", "/api", "__Host-path", "v", 0, true),
                                       line("api.m.jd.com", "/", "__host-lower", "v", 0, true),
                                       line(".jd.com", "/", "__Secure-ok", "v", 0, true),
                                       line(".jd.com", "/", "__Secure-insecure"),
                                       line(".jd.com", "/", "__SECURE-upper"),
                                   });

    // The 150 that count are the oldest matching, not the first after sorting.
    Lines many;
    // Starting at 100 keeps the names equally long, so name length does not affect their order. On
    // the order target 160 cookies match: s100 to s119 and c100 to c229 make up the 150, and c230
    // to c239 stay out. On /api only 141 match, so `late` is within the limit.
    for (int i = 0; i < 20; ++i)
        many.push_back(line(".jd.com", "/shopping", "s" + std::to_string(100 + i)));
    for (int i = 0; i < 140; ++i)
        many.push_back(line(".jd.com", "/", "c" + std::to_string(100 + i)));
    many.push_back(line(".jd.com", "/api", "late"));
    addForEveryRequest("160 cookies", many);

    // Each cookie takes 1003 bytes, so eight fit with the head and the ninth does not. The short z
    // sorts last and would still fit, which shows whether libcurl goes on after the first cookie
    // it leaves out.
    Lines longHeader;
    for (int i = 0; i < 10; ++i)
        longHeader.push_back(line(".jd.com", "/", "k" + std::to_string(i), std::string(1000, 'a' + i)));
    longHeader.push_back(line(".jd.com", "/", "z", "short"));
    addForEveryRequest("ten kilobytes", longHeader);
}

void TestCookieRules::cookieHeaderAsLibcurl()
{
    QFETCH(Lines, jar);
    QFETCH(std::string, host);
    QFETCH(std::string, target);
    // Emptied first, as the jar still holds the cookies of the row before.
    jar_.clear();
    jar_.addLines(jar);
    const auto sent = sentCookie(host, target);
    const auto ours = CookieRules::cookieHeader(jar, host, target, std::time(nullptr));
    // A missing header and an empty result from CookieRules both mean that no cookie goes out, so
    // they compare as equal.
    QCOMPARE(QString::fromStdString(ours), QString::fromStdString(sent.value_or("")));
    // Needed because value_or("") above would hide a header that was sent with nothing in it.
    QVERIFY2(!sent || !sent->empty(), "libcurl sent an empty Cookie header");
}

// libcurl's cut-off for the Cookie line counts the head written before it
// (request line, Host, its own Accept), each "name=value", and each "; " only
// once the cookie after it is in. `over` is how far the last cookie takes that
// count past 8189: from 0 on, libcurl leaves it out.
void TestCookieRules::cookieLineLimit_data()
{
    QTest::addColumn<std::string>("method");
    QTest::addColumn<bool>("ownAccept");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<std::string>("target");
    QTest::addColumn<int>("cookies");
    QTest::addColumn<int>("over");
    // A single cookie is tried only below the limit, because a lone one at or over it leaves
    // libcurl hanging; firstCookieOverLimitHangsLibcurl() covers that. This makes 112 rows.
    for (const char* method : {"GET", "POST"})
        for (const bool ownAccept : {false, true})
            for (const char* host : HOSTS)
                for (const char* target : {TARGETS[0], TARGETS[1]})
                    for (const int cookies : {1, 2, 3})
                        for (const int over : {-1, 0, 1})
                            if (cookies > 1 || over < 0)
                                QTest::addRow("%s%s %s%s %d cookies %+d", method,
                                              ownAccept ? " own Accept" : "", host, target, cookies, over)
                                    << std::string(method) << ownAccept << std::string(host)
                                    << std::string(target) << cookies << over;
}

void TestCookieRules::cookieLineLimit()
{
    QFETCH(std::string, method);
    QFETCH(bool, ownAccept);
    QFETCH(std::string, host);
    QFETCH(std::string, target);
    QFETCH(int, cookies);
    QFETCH(int, over);

    // Longer names go first among cookies of one path and domain.
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                             (ownAccept ? "" : "Accept: */*\r\n") + "Cookie: ";
    // For GET /api with libcurl's own Accept the head is 60 bytes: 19 for the request line, 20 for
    // Host, 13 for Accept and 8 for "Cookie: ".
    std::size_t count = head.size();
    Lines jar;
    // Adds the name, the value and '=', here 3 + 100 + 1 = 104. The cookie after it also adds 2
    // for the "; " between them.
    if (cookies >= 2) {
        jar.push_back(line(".jd.com", "/", "aaa", std::string(100, 'a')));
        count += 3 + 100 + 1;
    }
    if (cookies >= 3) {
        jar.push_back(line(".jd.com", "/", "bb", std::string(200, 'b')));
        count += 2 + 2 + 200 + 1;
    }
    // Sizes the last value so that everything up to its end comes to 8190 + over bytes; the 2 is
    // "c=". With one cookie, a head of 60 and over = -1 the value has 8127 bytes and the total is
    // 8189, which still goes out. The "; " before this cookie is not counted.
    const std::size_t last = 8190 + over - count - 2;
    jar.push_back(line(".jd.com", "/", "c", std::string(last, 'c')));

    jar_.clear();
    jar_.addLines(jar);
    const auto sent = sentCookie(host, target, method, ownAccept);
    // At least one cookie fits in every row, so a header must be there before it is dereferenced
    // below.
    QVERIFY(sent);
    // Tells cookieHeader() which head precedes the cookies, as the method's length and the Accept
    // line both shift the limit. The other tests leave it out and send GET with libcurl's own
    // Accept.
    CookieRules::RequestHead requestHead;
    requestHead.method = method;
    requestHead.ownAccept = ownAccept;
    QCOMPARE(
        QString::fromStdString(CookieRules::cookieHeader(jar, host, target, std::time(nullptr), requestHead)),
        QString::fromStdString(*sent));
    // Proves that the row really sits at the limit; otherwise both sides could agree without the
    // last cookie ever being in doubt. The other values hold only a or b, so "c=" cannot turn up
    // by chance.
    QCOMPARE(sent->starts_with("c=") || sent->find("; c=") != std::string::npos, over < 0);
}

// The one case where we do not follow libcurl: it writes "Cookie: " and never
// ends the head, so the shop waits for the rest of a request that never comes.
void TestCookieRules::firstCookieOverLimitHangsLibcurl()
{
    const std::string host = "api.m.jd.com", target = "/api";
    const Lines jar = {line(".jd.com", "/", "c", std::string(8190 - 60 - 2, 'c'))};
    jar_.clear();
    jar_.addLines(jar);
    HttpRequest request;
    request.host = host;
    request.path = target;
    request.timeoutSeconds = 1;
    try {
        client_->perform(request);
        QFAIL("libcurl got an answer");
    } catch (const TransferError& error) {
        QCOMPARE(error.kind(), TransferError::Kind::TimedOut);
    }
    QCOMPARE(CookieRules::cookieHeader(jar, host, target, std::time(nullptr)), std::string());
}

void TestCookieRules::setCookieAsLibcurl_data()
{
    addColumns();
    // Gives the replies something to replace, delete or leave alone: a cookie with an expiry, one
    // with both flags, and one whose path ends in a slash. `base` and `last` tie on path, domain
    // and name length, so their order shows whether a replaced `base` keeps its place.
    const Lines start = {
        line(".jd.com", "/", "base", "1"),
        line("trade.jd.com", "/", "tradeOnly", "1", 4000000000LL),
        line("api.m.jd.com", "/", "apiOnly", "1", 0, true, true),
        line(".jd.com", "/shopping/", "deep", "1"),
        line(".jd.com", "/", "last", "1"),
    };
    const std::string pad = "; x=" + std::string(4000, 'p');
    struct Row
    {
        const char* name;
        std::string value;
    };
    // Most groups vary one attribute at a time: domain, path, Max-Age, Expires and the flags.
    // Later rows try blanks and tabs, act on the cookies of `start`, and step over the size
    // limits: "nn" with 4094 bytes of value makes 4096, "nnn" makes 4097.
    const Row rows[] = {
        {"plain", "n=1"},
        {"domain dotted", "n=1; Domain=.jd.com"},
        {"domain", "n=1; Domain=jd.com"},
        {"domain upper", "n=1; Domain=JD.com"},
        {"domain m", "n=1; Domain=m.jd.com"},
        {"domain host", "n=1; Domain=api.m.jd.com"},
        {"domain trade", "n=1; Domain=.trade.jd.com"},
        {"domain other", "n=1; Domain=other.com"},
        {"domain com", "n=1; Domain=com"},
        {"domain dot com", "n=1; Domain=.com"},
        {"domain trailing dot", "n=1; Domain=jd.com."},
        {"domain empty", "n=1; Domain="},
        {"domain not at dot", "n=1; Domain=d.com"},
        {"domain twice", "n=1; Domain=other.com; Domain=jd.com"},
        {"path root", "n=1; Path=/"},
        {"path", "n=1; Path=/shopping"},
        {"path slash", "n=1; Path=/shopping/"},
        {"path empty", "n=1; Path="},
        {"path relative", "n=1; Path=shopping"},
        {"path quoted", "n=1; Path=\"/api\""},
        {"path upper", "n=1; Path=/API"},
        {"max-age 0", "n=1; Max-Age=0"},
        {"max-age 60", "n=1; Max-Age=60"},
        {"max-age -1", "n=1; Max-Age=-1"},
        {"max-age text", "n=1; Max-Age=abc"},
        {"max-age empty", "n=1; Max-Age="},
        {"max-age bare", "n=1; Max-Age"},
        {"max-age quoted", "n=1; Max-Age=\"60\""},
        {"max-age huge", "n=1; Max-Age=99999999999999999999"},
        {"expires past", "n=1; Expires=Thu, 01 Jan 2015 00:00:00 GMT"},
        {"expires future", "n=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"},
        {"expires epoch", "n=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {"expires 1900", "n=1; Expires=Mon, 01 Jan 1900 00:00:00 GMT"},
        {"expires garbage", "n=1; Expires=soon"},
        {"max-age then expires", "n=1; Max-Age=60; Expires=Thu, 01 Jan 2015 00:00:00 GMT"},
        {"expires then max-age", "n=1; Expires=Thu, 01 Jan 2015 00:00:00 GMT; Max-Age=60"},
        {"expires then max-age 0", "n=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=0"},
        {"secure", "n=1; Secure"},
        {"httponly", "n=1; HttpOnly"},
        {"flags with equals", "n=1; secure=; httponly="},
        {"flags with values", "n=1; Secure=1; HttpOnly=yes"},
        {"quoted value", "n=\"a b\""},
        {"empty value", "n="},
        {"no equals", "n"},
        {"no name", "=v"},
        {"spaces", "  n  =  a b  ;  Path = /shopping ;Secure"},
        {"equals in value", "n=a=b"},
        {"space in name", "a b=c"},
        {"nameless part skipped", "n=1; =x; Secure"},
        {"nameless first part skipped", "=x; n=1"},
        {"tab ends a flag", "n=1; Secure\tjunk; HttpOnly"},
        {"tab ends a part", "n=1; Secure\tPath=/shopping"},
        {"space does not end a flag", "n=1; Secure junk"},
        {"tab before equals", "n=1; Path\t=/shopping"},
        {"tab before equals in the cookie", "n\t=1"},
        {"tab in attribute value", "n=1; Path=/x\ty"},
        {"control octet", "n=a\x01z"},
        {"tab in value", "n=a\tz"},
        {"tab after name", "n\tx=1"},
        {"utf-8 value", "n=\xe4\xb8\xad"},
        {"replace", "base=2; Domain=.jd.com; Path=/"},
        {"replace name upper case", "BASE=3; Domain=jd.com"},
        {"host cookie beside domain cookie", "base=4; Path=/"},
        {"replace path by slash", "deep=2; Domain=jd.com; Path=/shopping"},
        {"replace path upper case", "deep=2; Domain=jd.com; Path=/SHOPPING/"},
        {"replace host cookie", "tradeOnly=2; Path=/"},
        {"replace secure with plain", "apiOnly=2; Path=/"},
        {"delete", "base=; Domain=.jd.com; Path=/; Max-Age=0"},
        {"delete by date", "base=; Domain=jd.com; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {"delete missing", "gone=; Domain=jd.com; Max-Age=0"},
        {"host prefix", "__Host-a=1; Secure; Path=/"},
        {"host prefix domain", "__Host-a=1; Secure; Path=/; Domain=jd.com"},
        {"host prefix insecure", "__Host-a=1; Path=/"},
        {"host prefix default path", "__Host-a=1; Secure"},
        {"host prefix lower case", "__host-a=1; Path=/"},
        {"secure prefix", "__Secure-a=1"},
        {"secure prefix secure", "__Secure-a=1; Secure; Domain=jd.com"},
        {"secure prefix lower case", "__secure-a=1"},
        {"value 4094", "n=" + std::string(4094, 'v')},
        {"value 4095", "n=" + std::string(4095, 'v')},
        {"name and value 4096", "nn=" + std::string(4094, 'v')},
        {"name and value 4097", "nnn=" + std::string(4094, 'v')},
        {"long attribute", "n=1; Path=/" + std::string(4094, 'p')},
        {"line 4997", "n=" + std::string(4997 - 2 - pad.size(), 'v') + pad},
        {"line 4998", "n=" + std::string(4998 - 2 - pad.size(), 'v') + pad},
    };
    // Every reply is tried on both hosts, so a Domain that fits one of them is foreign to the
    // other.
    for (const auto& row : rows)
        addForEveryRequest(row.name, start, row.value);

    const long long now = std::time(nullptr);
    // An old line must neither go out nor count in the comparison, while the reply adds a new
    // cookie beside `keep`.
    addForEveryRequest("expired in the jar",
                       {line(".jd.com", "/", "old", "1", now - 100), line(".jd.com", "/", "keep")}, "n=1");
}

// The jar after the reply, and what the next request on the same libcurl
// handle sends (libcurl's own engine, not reseeded from the jar).
void TestCookieRules::setCookieAsLibcurl()
{
    QFETCH(Lines, jar);
    QFETCH(std::string, setCookie);
    QFETCH(std::string, host);
    QFETCH(std::string, target);
    jar_.clear();
    jar_.addLines(jar);

    // Read before the request, so an expiry that libcurl works out from Max-Age can be later than
    // ours but not earlier, as sameButClock() expects.
    const std::time_t now = std::time(nullptr);
    {
        // The lock ends with this block, because the route handler takes the same mutex; holding
        // it during sentCookie() would block the reply.
        std::lock_guard lock(replyMutex_);
        replySetCookie_ = setCookie;
    }
    // This one request does two things: its header shows the cookies from before the reply, and
    // its reply brings the Set-Cookie.
    const auto sentBefore = sentCookie(host, target);
    {
        // Cleared so that the reply to the second request below sets nothing.
        std::lock_guard lock(replyMutex_);
        replySetCookie_.clear();
    }
    QCOMPARE(QString::fromStdString(CookieRules::cookieHeader(jar, host, target, now)),
             QString::fromStdString(sentBefore.value_or("")));

    // As sets: the jar files a replacing cookie whose key is spelled
    // differently (name case, a trailing '/') as a new one at its end, where
    // libcurl keeps the old one's place; the request below checks libcurl's
    // order. The jar also keeps lines that libcurl dropped as expired while
    // being seeded, which never go out.
    Lines ours = CookieRules::applySetCookie(jar, setCookie, host, target, now);
    // Expired lines are taken out on libcurl's side only, to match applySetCookie(), whose result
    // is compared as it is.
    Lines curls;
    for (const auto& text : jar_.lines())
        if (!expiredLine(text, now))
            curls.push_back(text);
    std::sort(ours.begin(), ours.end());
    std::sort(curls.begin(), curls.end());
    // Both lists are sorted, so equal lines share a position. A pair may also differ by the one
    // second that sameButClock() allows.
    bool same = ours.size() == curls.size();
    for (std::size_t i = 0; same && i < ours.size(); ++i)
        same = ours[i] == curls[i] || sameButClock(ours[i], curls[i]);
    QVERIFY2(same, qPrintable(QStringLiteral("ours:\n%1\nlibcurl's:\n%2").arg(joined(ours), joined(curls))));

    // libcurl keeps an empty Path as it is, but dumps it as an empty field,
    // which any reader of the line (libcurl's too) takes for "/".
    if (setCookie.ends_with("; Path="))
        QEXPECT_FAIL("", "an empty path does not survive libcurl's own dump", Continue);
    // The jar is not refilled before this request, so the header comes from the cookies libcurl
    // kept after the reply. An expected failure set above applies to the next check, the
    // comparison below.
    const auto sentAfter = sentCookie(host, target);
    // The reply is applied with the time from before the request, but the header is made for the
    // present, as libcurl does when it sends.
    QCOMPARE(QString::fromStdString(
                 CookieRules::cookieHeader(CookieRules::applySetCookie(jar, setCookie, host, target, now),
                                           host, target, std::time(nullptr))),
             QString::fromStdString(sentAfter.value_or("")));
}

QTEST_GUILESS_MAIN(TestCookieRules)
#include "TestCookieRules.moc"
