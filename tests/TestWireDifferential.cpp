// The kept-open reader against libcurl itself: the same reply's bytes, cut
// into the same pieces, go to a plain libcurl transfer through a local socket
// (the server writes each piece on its own) and to Http1Wire::readReply. Both
// must agree on whether the reply failed and with which of libcurl's errors,
// and on the status, the headers as HttpClient collects them, the body and the
// cookies taken.
#include "net/CookieRules.h"
#include "net/Http1Wire.h"

#include <QTest>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MAX_BODY = 8 * 1024 * 1024;
const std::string HOST = "www.shop.test";

struct Seen
{
    bool failed = false;
    std::string failure;
    long status = 0;
    HeaderList headers;
    std::string body;
    std::vector<std::string> cookies;
};

// Writes one reply to the first connection, a piece per send.
class PieceServer
{
public:
    explicit PieceServer(std::vector<std::string> pieces) : pieces_(std::move(pieces))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            qFatal("no loopback listener");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PieceServer()
    {
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve()
    {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return;
        const int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        for (const auto& piece : pieces_) {
            std::size_t sent = 0;
            while (sent < piece.size()) {
                const ssize_t count = ::send(peer, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (count <= 0)
                    goto done; // libcurl gave up on the reply
                sent += static_cast<std::size_t>(count);
            }
        }
    done:
        ::shutdown(peer, SHUT_WR);
        // Until libcurl has closed its end, so that it never sees a reset.
        while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(peer);
    }

    std::vector<std::string> pieces_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct Transfer
{
    Seen* seen;
    bool tooLarge = false;
};

// HttpClient's callbacks, line for line in what they keep.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->seen->body.size() + bytes > MAX_BODY) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->seen->body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->seen->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos && !line.empty()) {
        std::string value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        transfer->seen->headers.emplace_back(
            line.substr(0, colon), start == std::string::npos ? std::string() : value.substr(start));
    }
    return bytes;
}

struct CurlDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Seen readWithCurl(const std::vector<std::string>& pieces)
{
    PieceServer server(pieces);
    Seen seen;
    Transfer transfer{&seen};
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    CURL* h = handle.get();
    const std::string url = "http://" + HOST + "/";
    const std::string connectTo = "::127.0.0.1:" + std::to_string(server.port());
    std::unique_ptr<curl_slist, SlistDeleter> connectList(curl_slist_append(nullptr, connectTo.c_str()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    const CURLcode code = curl_easy_perform(h);
    seen.failed = code != CURLE_OK;
    seen.failure = seen.failed ? curl_easy_strerror(code) : "";
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &seen.status);
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &raw) == CURLE_OK) {
        std::unique_ptr<curl_slist, SlistDeleter> list(raw);
        for (auto* item = list.get(); item; item = item->next)
            seen.cookies.emplace_back(item->data);
    }
    return seen;
}

Seen readWithWire(const std::vector<std::string>& pieces)
{
    // A piece larger than a read's room comes in two reads, as from a socket.
    std::vector<std::string> copy = pieces;
    std::size_t at = 0;
    const Http1Wire::ByteSource fromCopy = [&](char* buffer, std::size_t room, CurlConnection::WaitEnd& end) {
        while (at < copy.size() && copy[at].empty())
            ++at;
        if (at == copy.size()) {
            end = CurlConnection::WaitEnd::Closed;
            return std::size_t(0);
        }
        const std::size_t count = std::min(room, copy[at].size());
        std::memcpy(buffer, copy[at].data(), count);
        copy[at].erase(0, count);
        end = CurlConnection::WaitEnd::Data;
        return count;
    };
    const Http1Wire::Result result = Http1Wire::readReply(fromCopy, MAX_BODY, HOST);
    Seen seen;
    seen.failed = result.outcome != Http1Wire::Result::Outcome::Reply;
    seen.failure = result.failure;
    seen.status = result.reply.status;
    seen.headers = result.reply.headers;
    seen.body = result.reply.body;
    const std::time_t now = std::time(nullptr);
    for (const auto& value : result.setCookies)
        seen.cookies = CookieRules::applySetCookie(seen.cookies, value, HOST, "/", now);
    return seen;
}

// The reply cut at points a seeded generator picks, each piece 1 to `largest` bytes.
std::vector<std::string> cut(const std::string& reply, std::size_t largest, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, largest);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < reply.size();) {
        const std::size_t count = std::min(size(random), reply.size() - at);
        pieces.push_back(reply.substr(at, count));
        at += count;
    }
    return pieces;
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string chunked(const std::string& body, std::size_t chunk, const std::string& extension = {})
{
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t count = std::min(chunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx", count);
        out += size + extension + "\r\n" + body.substr(at, count) + "\r\n";
    }
    return out;
}

std::string body(std::size_t size)
{
    std::string out(size, 'x');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    return out;
}

std::string cookies(const std::string& form, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = form;
        const auto at = line.find('#');
        line.replace(at, 1, std::to_string(i));
        out += "Set-Cookie: " + line + "\r\n";
    }
    return out;
}

// Header lines of `total` bytes in all, status line and blank line included.
std::string headersOf(std::size_t total)
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    std::size_t rest = total - out.size() - 2;
    for (int i = 0; rest > 0; ++i) {
        std::size_t line = std::min<std::size_t>(rest, 1000);
        if (rest - line > 0 && rest - line < 8)
            line = rest - 8;
        out += "X: " + std::string(line - 5, 'h') + "\r\n";
        rest -= line;
    }
    return out + "\r\nok";
}

std::string lineOf(std::size_t bytes)
{
    return "X-Long: " + std::string(bytes - 10, 'l') + "\r\n";
}

std::string trailerOf(std::size_t bytes)
{
    return "X-T: " + std::string(bytes - 7, 't') + "\r\n";
}

// Where the kept-open reader parts from libcurl, each on purpose.
enum Difference
{
    Same,
    // Trailers count against the cap on headers: the reader stops where
    // libcurl reads on (to the end of the connection, which it may then take
    // for a reply cut short).
    TrailersCapped,
    // libcurl 7.88 takes a connection that ends within the headers for a
    // whole reply (status, and the header lines complete so far); the reader
    // takes it for a reply cut short, as it does within a body.
    HeadersCutShort,
};

} // namespace

class TestWireDifferential : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void cleanupTestCase() { curl_global_cleanup(); }

    void sameAsLibcurl_data();
    void sameAsLibcurl();
};

void TestWireDifferential::sameAsLibcurl_data()
{
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<int>("largestPiece");
    QTest::addColumn<int>("differs"); // a Difference

    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string big = body(5 * 1024 * 1024 + 17);

    QTest::newRow("sized") << ok + "Content-Length: 5\r\n\r\nhello" << 3 << int(Same);
    QTest::newRow("sized, 5 MiB") << ok + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big
                                  << 20000 << int(Same);
    QTest::newRow("chunked 200 KB in small chunks") << ok + te + chunked(body(200000), 100) + "0\r\n\r\n"
                                                    << 700 << int(Same);
    QTest::newRow("chunked 5 MiB") << ok + te + chunked(big, 4096) + "0\r\n\r\n" << 20000 << int(Same);
    QTest::newRow("3000 chunks with extensions")
        << ok + te + chunked(body(3000 * 70), 70, ";name=value") + "0;last\r\n\r\n"
        << 97 << int(Same);
    QTest::newRow("chunk size of 16 digits") << ok + te + "0000000000000005\r\nhello\r\n0\r\n\r\n"
                                             << 4 << int(Same);
    QTest::newRow("chunk size of 17 digits") << ok + te + "00000000000000005\r\nhello\r\n0\r\n\r\n"
                                             << 4 << int(Same);
    QTest::newRow("chunk size not hex") << ok + te + "x5\r\nhello\r\n0\r\n\r\n" << 4 << int(Same);
    QTest::newRow("chunk end with CRs") << ok + te + "5\r\nhello\r\r\r\n0\r\n\r\n" << 2 << int(Same);
    QTest::newRow("chunk end missing") << ok + te + "5\r\nhelloX\r\n0\r\n\r\n" << 2 << int(Same);
    QTest::newRow("chunk extension of 200 KB")
        << ok + te + "5;" + std::string(200000, 'e') + "\r\nhello\r\n0\r\n\r\n"
        << 5000 << int(Same);
    QTest::newRow("trailers") << ok + te + "5\r\nhello\r\n0\r\nX-One: 1\r\nX-Two:  2 \r\n\r\n"
                              << 3 << int(Same);
    QTest::newRow("trailers on bare LF") << ok + te + "5\r\nhello\r\n0\r\nX-One: 1\nX-Two: 2\n\n"
                                         << 3 << int(Same);
    QTest::newRow("trailer of 4095 bytes") << ok + te + "5\r\nhello\r\n0\r\n" + trailerOf(4095) + "\r\n"
                                           << 999 << int(Same);
    QTest::newRow("trailer of 4096 bytes") << ok + te + "5\r\nhello\r\n0\r\n" + trailerOf(4096) + "\r\n"
                                           << 999 << int(Same);
    QTest::newRow("trailer's cookie not taken") << ok + te + "5\r\nhello\r\n0\r\nSet-Cookie: t=1\r\n\r\n"
                                                << 3 << int(Same);
    QTest::newRow("trailers of 200 KB after headers of 100 KB")
        << ok + repeated("X-H: " + std::string(95, 'h') + "\r\n", 1000) + te + "5\r\nhello\r\n0\r\n" +
               repeated("X-T: " + std::string(95, 't') + "\r\n", 2100) + "\r\n"
        << 3000 << int(TrailersCapped);
    QTest::newRow("trailers without end")
        << ok + te + "5\r\nhello\r\n0\r\n" + repeated("X-T: " + std::string(95, 't') + "\r\n", 40000) << 9000
        << int(TrailersCapped);
    QTest::newRow("interim replies")
        << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n"
           "Set-Cookie: early=1\r\n\r\n" +
               ok + "Set-Cookie: late=2\r\nContent-Length: 2\r\n\r\nok"
        << 5 << int(Same);
    QTest::newRow("204") << std::string("HTTP/1.1 204 No Content\r\nX: y\r\n\r\n") << 4 << int(Same);
    QTest::newRow("304") << std::string("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n") << 4
                         << int(Same);
    QTest::newRow("close-delimited 3 MiB")
        << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body(3 * 1024 * 1024) << 30000 << int(Same);
    QTest::newRow("HTTP/1.0 close-delimited")
        << std::string("HTTP/1.0 200 OK\r\n\r\nto the end") << 3 << int(Same);
    QTest::newRow("bare LF lines") << std::string("HTTP/1.1 200 OK\nA: 1\nContent-Length: 2\n\nok") << 2
                                   << int(Same);
    QTest::newRow("folded header") << ok + "A: 1\r\n  more\r\nContent-Length: 2\r\n\r\nok" << 2 << int(Same);
    QTest::newRow("status without reason")
        << std::string("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok") << 2 << int(Same);
    QTest::newRow("not HTTP") << std::string("HELLO\r\n\r\n") << 2 << int(Same);
    QTest::newRow("sized, cut short") << ok + "Content-Length: 10\r\n\r\nhello" << 2 << int(Same);
    QTest::newRow("chunked, cut short") << ok + te + "a\r\nhello" << 2 << int(Same);
    QTest::newRow("headers, cut short") << ok + "Content-Le" << 2 << int(HeadersCutShort);
    QTest::newRow("headers, cut at a line end") << ok + "A: 1\r\n" << 2 << int(HeadersCutShort);

    QTest::newRow("1,500 Set-Cookie")
        << ok + cookies("c#=v; Path=/", 1500) + "Content-Length: 2\r\n\r\nok" << 1000 << int(Same);
    QTest::newRow("60 Set-Cookie") << ok + cookies("c#=v", 60) + "Content-Length: 2\r\n\r\nok" << 100
                                   << int(Same);
    QTest::newRow("20 bad octets, then 50")
        << ok + cookies("bad#=v\x01x", 20) + cookies("c#=v", 50) + "Content-Length: 2\r\n\r\nok" << 100
        << int(Same);
    QTest::newRow("20 of another domain, then 50")
        << ok + cookies("od#=v; Domain=other.test", 20) + cookies("c#=v", 50) + "Content-Length: 2\r\n\r\nok"
        << 100 << int(Same);
    QTest::newRow("20 of the parent domain, then 50")
        << ok + cookies("pd#=v; Domain=shop.test", 20) + cookies("c#=v", 50) + "Content-Length: 2\r\n\r\nok"
        << 100 << int(Same);
    QTest::newRow("20 refused by the prefix rule, then 50")
        << ok + cookies("__Host-h#=v; Path=/a", 20) + cookies("c#=v", 50) + "Content-Length: 2\r\n\r\nok"
        << 100 << int(Same);
    QTest::newRow("30 in an interim reply, 30 in the reply")
        << "HTTP/1.1 103 Early Hints\r\n" + cookies("i#=v", 30) + "\r\n" + ok + cookies("f#=v", 30) +
               "Content-Length: 2\r\n\r\nok"
        << 100 << int(Same);

    QTest::newRow("header line of 102,399 bytes")
        << ok + lineOf(102399) + "Content-Length: 2\r\n\r\nok" << 9000 << int(Same);
    QTest::newRow("header line of 102,400 bytes")
        << ok + lineOf(102400) + "Content-Length: 2\r\n\r\nok" << 9000 << int(Same);
    QTest::newRow("header line without end") << ok + std::string(200000, 'l') << 9000 << int(Same);
    QTest::newRow("status line of 102,400 bytes")
        << "HTTP/1.1 200 " + std::string(102400 - 15, 'O') + "\r\nContent-Length: 2\r\n\r\nok" << 9000
        << int(Same);
    QTest::newRow("headers of 307,200 bytes") << headersOf(307200) << 9000 << int(Same);
    QTest::newRow("headers of 307,201 bytes") << headersOf(307201) << 9000 << int(Same);
    QTest::newRow("headers over 300 KiB in interim replies")
        << "HTTP/1.1 100 Continue\r\n" + repeated("X: " + std::string(995, 'h') + "\r\n", 200) + "\r\n" +
               "HTTP/1.1 100 Continue\r\n" + repeated("X: " + std::string(995, 'h') + "\r\n", 200) + "\r\n" +
               ok + "Content-Length: 2\r\n\r\nok"
        << 9000 << int(Same);

    const std::string over = body(MAX_BODY + 1);
    QTest::newRow("body at the limit")
        << ok + "Content-Length: " + std::to_string(MAX_BODY) + "\r\n\r\n" + over.substr(1) << 60000
        << int(Same);
    QTest::newRow("sized body over the limit")
        << ok + "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over << 60000 << int(Same);
    QTest::newRow("chunked body over the limit") << ok + te + chunked(over, 65536) + "0\r\n\r\n"
                                                 << 60000 << int(Same);
    QTest::newRow("close-delimited body over the limit")
        << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over << 60000 << int(Same);
    QTest::newRow("length over the limit, cut short")
        << ok + "Content-Length: " + std::to_string(MAX_BODY * 2) + "\r\n\r\nhello" << 3 << int(Same);
}

void TestWireDifferential::sameAsLibcurl()
{
    QFETCH(std::string, reply);
    QFETCH(int, largestPiece);
    QFETCH(int, differs);

    const std::vector<std::string> pieces = cut(reply, static_cast<std::size_t>(largestPiece), 7);
    const Seen curl = readWithCurl(pieces);
    const Seen wire = readWithWire(pieces);
    if (differs == TrailersCapped) {
        QVERIFY(!curl.failed || curl.failure == curl_easy_strerror(CURLE_PARTIAL_FILE));
        QCOMPARE(QString::fromStdString(wire.failure),
                 QString::fromUtf8(curl_easy_strerror(CURLE_RECV_ERROR)));
        return;
    }
    if (differs == HeadersCutShort) {
        QVERIFY(!curl.failed);
        QCOMPARE(QString::fromStdString(wire.failure),
                 QString::fromUtf8(curl_easy_strerror(CURLE_PARTIAL_FILE)));
        return;
    }
    QCOMPARE(wire.failed, curl.failed);
    QCOMPARE(QString::fromStdString(wire.failure), QString::fromStdString(curl.failure));
    if (curl.failed)
        return;
    QCOMPARE(wire.status, curl.status);
    QCOMPARE(wire.headers.size(), curl.headers.size());
    QVERIFY(wire.headers == curl.headers);
    QCOMPARE(wire.body.size(), curl.body.size());
    QVERIFY(wire.body == curl.body);
    QCOMPARE(wire.cookies.size(), curl.cookies.size());
    for (std::size_t i = 0; i < curl.cookies.size(); ++i)
        QCOMPARE(QString::fromStdString(wire.cookies[i]), QString::fromStdString(curl.cookies[i]));
}

QTEST_GUILESS_MAIN(TestWireDifferential)
#include "TestWireDifferential.moc"
