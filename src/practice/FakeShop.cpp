#include "practice/FakeShop.h"

#include "practice/ArrivalStamp.h"
#include "practice/CertificateAuthority.h"
#include "shop/Clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Decodes form encoding, where a plus is a space: "a%20b+c" becomes "a b c". A percent sign
// without two hex digits after it is kept as it stands, so "100%" is unchanged.
std::string percentDecode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
                   std::isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits just read; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits before decoding, so an encoded separator stays inside its value, and only the first
// equals sign divides a pair: "a=1%262&b=x=y&c" gives (a, "1&2"), (b, "x=y") and (c, ""). Order
// and repeated keys are kept.
std::vector<std::pair<std::string, std::string>> decodePairs(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (text.empty())
        return pairs;
    std::size_t start = 0;
    // Equality is allowed so that a trailing separator yields a last, empty pair: for "a=1&",
    // start is 4, equal to the size, and one more round runs. Wholly empty text has already
    // returned no pairs.
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const auto eq = pair.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(percentDecode(pair), "");
        else
            pairs.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return pairs;
}

// A repeated key gives its first value. nullopt means the key is absent, while a key without a
// value gives an empty string.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      const std::string& key)
{
    for (const auto& [k, v] : pairs)
        if (k == key)
            return v;
    return std::nullopt;
}

std::vector<std::string> keysOf(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::vector<std::string> keys;
    keys.reserve(pairs.size());
    for (const auto& pair : pairs)
        keys.push_back(pair.first);
    return keys;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Routes match on this exact text: the method's case counts, and the path has no query. serve
// builds the same key from each request, with the port cut from the host.
std::string routeKey(const std::string& method, const std::string& host, const std::string& path)
{
    return method + " " + host + " " + path;
}

// Notes when the handshake messages that mark each side's turn go out or come in.
void onHandshakeMessage(int written, int, int contentType, const void* message, size_t length, SSL*,
                        void* user)
{
    // The callback also sees other content, such as alerts and record headers; the first byte of a
    // handshake message gives its type.
    if (contentType != SSL3_RT_HANDSHAKE || length == 0)
        return;
    // Points at the local variable in serve that belongs to this connection's thread, so no lock
    // is needed.
    auto* times = static_cast<ShopConnectionTimes*>(user);
    const auto now = std::chrono::steady_clock::now();
    switch (static_cast<const unsigned char*>(message)[0]) {
    case SSL3_MT_CLIENT_HELLO:
        // If the handshake needs a second client hello, its time replaces the first.
        if (!written)
            times->helloReceived = now;
        break;
    // In TLS 1.3 the shop sends its Finished before it gets the client's; in a full TLS 1.2
    // handshake the client's comes first.
    case SSL3_MT_FINISHED:
        (written ? times->flightSent : times->finishedReceived) = now;
        break;
    default:
        break;
    }
}

} // namespace

// Header names are compared without regard to case, and a repeated header gives its first value.
std::optional<std::string> ShopRequest::header(const std::string& name) const
{
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted)
            return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ShopRequest::queryFields() const
{
    return decodePairs(query);
}
// Reads the body as a URL-encoded form whatever its Content-Type says, parsing it anew on each
// call.
std::vector<std::pair<std::string, std::string>> ShopRequest::formFields() const
{
    return decodePairs(body);
}
std::optional<std::string> ShopRequest::queryValue(const std::string& key) const
{
    return firstValue(queryFields(), key);
}
std::optional<std::string> ShopRequest::formValue(const std::string& key) const
{
    return firstValue(formFields(), key);
}
std::vector<std::string> ShopRequest::queryKeys() const
{
    return keysOf(queryFields());
}
std::vector<std::string> ShopRequest::formKeys() const
{
    return keysOf(formFields());
}

ShopResponse ShopResponse::text(std::string body, std::string contentType)
{
    ShopResponse response;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(contentType));
    return response;
}

ShopResponse ShopResponse::json(std::string body)
{
    return text(std::move(body), "application/json;charset=UTF-8");
}

ShopResponse ShopResponse::html(std::string body, std::string contentType)
{
    return text(std::move(body), std::move(contentType));
}

ShopResponse ShopResponse::redirect(const std::string& location, int status)
{
    ShopResponse response;
    response.status = status;
    response.headers.emplace_back("Location", location);
    return response;
}

// Appends rather than replaces, so several cookies go out as separate headers; returning the
// response lets calls be chained.
ShopResponse& ShopResponse::setCookie(const std::string& cookie)
{
    headers.emplace_back("Set-Cookie", cookie);
    return *this;
}

// Owns the two TLS contexts. It is built before them, so a constructor that throws halfway still
// frees what was made.
struct FakeShop::Impl
{
    SSL_CTX* ctx = nullptr;
    SSL_CTX* otherHostCtx = nullptr;
    ~Impl()
    {
        if (ctx)
            SSL_CTX_free(ctx);
        if (otherHostCtx)
            SSL_CTX_free(otherHostCtx);
    }
};

namespace {

// The body as chunks of `size` bytes, each written on its own, then the last chunk.
template <typename Write> bool writeChunked(Write& write, const std::string& body, std::size_t size)
{
    char hex[32];
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        if (!write(hex + piece + "\r\n"))
            return false;
    }
    return write("0\r\n\r\n");
}

// Closes with a TCP reset instead of an orderly end.
void resetConnection(int fd)
{
    // Lingering for zero seconds makes the later close discard unsent data and send the reset. The
    // descriptor stays open here: serve closes it.
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::shutdown(fd, SHUT_RD);
}

// Two-byte values of an extension whose body is a list preceded by its length.
std::vector<int> twoByteList(const unsigned char* data, std::size_t length)
{
    std::vector<int> values;
    for (std::size_t i = 2; i + 1 < length; i += 2)
        values.push_back((data[i] << 8) | data[i + 1]);
    return values;
}

ShopClientHello readClientHello(SSL* ssl)
{
    ShopClientHello hello;
    int* types = nullptr;
    std::size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
        hello.extensions.assign(types, types + count);
        OPENSSL_free(types);
    }
    const unsigned char* data = nullptr;
    const std::size_t ciphers = SSL_client_hello_get0_ciphers(ssl, &data);
    for (std::size_t i = 0; i + 1 < ciphers; i += 2)
        hello.cipherSuites.push_back((data[i] << 8) | data[i + 1]);
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &length) == 1)
        hello.groups = twoByteList(data, length);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) ==
        1)
        hello.alpn.assign(reinterpret_cast<const char*>(data), length);
    return hello;
}

// Makes the handshake up to the shop's flight. The shop writes its whole
// flight at once, then waits for the client's Finished: the first wait after
// a byte went out is that one.
void closeAfterFlight(SSL* ssl, int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The flight stays in the kernel until the close sends it with the FIN:
    // the client cannot answer it before the shop's side is closed.
    const int cork = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    SSL_set_msg_callback(ssl, nullptr);
    while (true) {
        const int result = SSL_accept(ssl);
        if (result == 1 || SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ ||
            BIO_number_written(SSL_get_wbio(ssl)) > 0)
            return;
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 5000);
    }
}

} // namespace

FakeShop::FakeShop(int port, const std::vector<std::string>& hosts) : impl_(std::make_unique<Impl>())
{
    // A client may close its side at any moment (a handshake it refuses after
    // the shop's last word, say): writing to it then is a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    impl_->otherHostCtx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || !impl_->otherHostCtx)
        throw std::runtime_error("练习商店无法建立安全连接的环境（TLS context）");
    if (hosts.empty())
        CertificateAuthority::shop().serveShop(impl_->ctx);
    else
        CertificateAuthority::shop().serveHosts(impl_->ctx, hosts);
    CertificateAuthority::shop().serveOtherHost(impl_->otherHostCtx);
    SSL_CTX_set_client_hello_cb(impl_->ctx, onClientHello, this);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("练习商店无法在本机地址 127.0.0.1 上监听");
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeShop::~FakeShop()
{
    shutdown();
}

// Shuts the sockets down without closing them: a thread blocked in a read wakes, and closes its
// own descriptor. New connections are still accepted.
void FakeShop::closeConnections()
{
    std::lock_guard lock(mutex_);
    for (int fd : openFds_)
        ::shutdown(fd, SHUT_RDWR);
}

void FakeShop::closeIdleAfter(std::chrono::milliseconds idle)
{
    idleCloseMs_ = idle.count();
}

std::vector<std::pair<int, std::chrono::steady_clock::time_point>> FakeShop::idleClosings() const
{
    std::lock_guard lock(mutex_);
    return idleClosings_;
}

// A second call returns at once. It must not be called from a handler, which runs on one of the
// threads joined here.
void FakeShop::shutdown()
{
    {
        // The flag and the sweep share one lock with acceptLoop's own check, so a connection is
        // either in openFds_ by now or refused there.
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the threads that hold a stalled response.
    stopped_.notify_all();
    // Joined before the thread list is taken, so that no connection thread can be added
    // afterwards.
    if (acceptThread_.joinable())
        acceptThread_.join();
    ::close(listenFd_);
    // Swapped out and joined without the lock, because each serve thread needs mutex_ to finish.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads)
        thread.join();
}

// Replaces an earlier handler for the same key and may be called while the shop runs; a request
// already being answered keeps the copy it took.
void FakeShop::route(const std::string& method, const std::string& host, const std::string& path,
                     ShopHandler handler)
{
    std::lock_guard lock(mutex_);
    routes_[routeKey(method, host, path)] = std::move(handler);
}

// Applies to the next `count` accepted connections, whatever host they ask for. A later call
// replaces what is left, and a count of zero cancels it.
void FakeShop::failNextHandshakes(HandshakeFault fault, int count)
{
    std::lock_guard lock(mutex_);
    handshakeFault_ = fault;
    handshakeFaults_ = count;
}

// A positive count is used up one handshake at a time; zero or less keeps the fault until a call
// with nullopt removes it.
void FakeShop::failHandshakesFor(const std::string& host, std::optional<HandshakeFault> fault, int count)
{
    std::lock_guard lock(mutex_);
    if (fault)
        hostHandshakeFaults_[host] = {*fault, count};
    else
        hostHandshakeFaults_.erase(host);
}

// Where the host the client asks for is known: a fault for that host.
int FakeShop::onClientHello(SSL* ssl, int* alert, void* shop)
{
    auto* self = static_cast<FakeShop*>(shop);
    const unsigned char* names = nullptr;
    std::size_t length = 0;
    std::string host;
    // The server name list: its length, then the type and length of the one name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &names, &length) == 1 && length > 5) {
        const std::size_t nameLength = (std::size_t(names[3]) << 8) | names[4];
        if (5 + nameLength <= length)
            host.assign(reinterpret_cast<const char*>(names) + 5, nameLength);
    }
    std::optional<HandshakeFault> fault;
    ShopClientHello hello = readClientHello(ssl);
    hello.host = host;
    {
        std::lock_guard lock(self->mutex_);
        self->clientHellos_.push_back(std::move(hello));
        const auto it = self->hostHandshakeFaults_.find(host);
        if (it != self->hostHandshakeFaults_.end()) {
            fault = it->second.first;
            if (it->second.second > 0 && --it->second.second == 0)
                self->hostHandshakeFaults_.erase(it);
        }
    }
    if (fault == HandshakeFault::Stall)
        self->waitForShutdown();
    if (fault == HandshakeFault::AbortMidway || fault == HandshakeFault::Stall) {
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
    }
    if (fault == HandshakeFault::OtherHostCert) {
        SSL_set_SSL_CTX(ssl, self->impl_->otherHostCtx);
        // libcurl checks the host name after the handshake, and keeps the
        // session before: a ticket would let the next connection resume with
        // this certificate, where the shop's own is to be served.
        SSL_set_num_tickets(ssl, 0);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

void FakeShop::waitForShutdown()
{
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_.load(); });
}

void FakeShop::setClock(const Clock* clock, std::chrono::milliseconds ahead)
{
    std::lock_guard lock(mutex_);
    clock_ = clock;
    clockAhead_ = ahead;
}

std::string FakeShop::httpDate() const
{
    std::int64_t epochMs = 0;
    {
        std::lock_guard lock(mutex_);
        epochMs = (clock_ ? *clock_ : Clock::system()).epochMilliseconds() + clockAhead_.count();
    }
    // Whole seconds, rounded down as a server's clock reads them.
    const time_t seconds = static_cast<time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
    tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The names in English whatever the locale, as HTTP writes them.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

int FakeShop::openConnectionCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(openFds_.size());
}

std::vector<ShopClientHello> FakeShop::clientHellos() const
{
    std::lock_guard lock(mutex_);
    return clientHellos_;
}

NetworkOptions FakeShop::network() const
{
    NetworkOptions options;
    options.connectTo.push_back("::127.0.0.1:" + std::to_string(port_));
    options.caFile = CertificateAuthority::shop().caFile();
    return options;
}

NetworkOptions FakeShop::networkWithWrongCa() const
{
    // Only the trusted root differs, so a client still reaches the shop and fails when it verifies
    // the certificate.
    NetworkOptions options = network();
    options.caFile = CertificateAuthority::unrelated().caFile();
    return options;
}

// Returns a copy, which the caller can read while connection threads go on recording.
std::vector<ShopRequest> FakeShop::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares against the host without its port and the path without its query, as serve stores them.
std::vector<ShopRequest> FakeShop::requestsTo(const std::string& host, const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::vector<ShopRequest> matching;
    for (const auto& request : requests_)
        if (request.host == host && request.path == path)
            matching.push_back(request);
    return matching;
}

// Holds only connections whose handshake succeeded.
std::vector<ShopConnectionTimes> FakeShop::connectionTimes() const
{
    std::lock_guard lock(mutex_);
    return connectionTimes_;
}

// The connection count and the handshake times are kept.
void FakeShop::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeShop::acceptLoop()
{
    while (!stopping_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ArrivalStamp::enable(fd);
        const int connection = ++connections_;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        openFds_.push_back(fd);
        connectionThreads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void FakeShop::serve(int fd, int connection)
{
    std::optional<HandshakeFault> handshakeFault;
    {
        std::lock_guard lock(mutex_);
        if (handshakeFaults_ > 0) {
            --handshakeFaults_;
            handshakeFault = handshakeFault_;
        }
    }
    if (handshakeFault == HandshakeFault::AbortMidway) {
        char hello[512];
        (void)::recv(fd, hello, sizeof hello, 0); // the client's first message, unanswered
        resetConnection(fd);
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
        return;
    }
    ShopConnectionTimes times;
    times.connection = connection;
    times.accepted = std::chrono::steady_clock::now();
    SSL* ssl = SSL_new(handshakeFault == HandshakeFault::OtherHostCert ? impl_->otherHostCtx : impl_->ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_msg_callback(ssl, onHandshakeMessage);
    SSL_set_msg_callback_arg(ssl, &times);
    std::string buffer;
    ShopRequest::Time firstBytes; // of the request being read
    auto readMore = [&]() {
        // A request is dated by its first bytes' arrival, not by this thread's waking to them.
        std::optional<ShopRequest::Time> arrival;
        if (buffer.empty() && SSL_pending(ssl) == 0)
            arrival = ArrivalStamp::peek(fd);
        char chunk[16384];
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        if (buffer.empty())
            firstBytes = arrival.value_or(std::chrono::steady_clock::now());
        buffer.append(chunk, n);
        return true;
    };
    auto writeAll = [&](const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };

    if (handshakeFault == HandshakeFault::CloseAfterFlight) {
        closeAfterFlight(ssl, fd);
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
        return;
    }
    if (SSL_accept(ssl) == 1) {
        times.established = std::chrono::steady_clock::now();
        SSL_set_msg_callback(ssl, nullptr);
        {
            std::lock_guard lock(mutex_);
            connectionTimes_.push_back(times);
        }
        while (!stopping_) {
            // Between requests: a connection idle for too long is closed, as a server's keepalive time-out
            // does.
            if (const long long idleMs = idleCloseMs_;
                idleMs > 0 && buffer.empty() && SSL_pending(ssl) == 0) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, static_cast<int>(idleMs)) == 0) {
                    {
                        std::lock_guard lock(mutex_);
                        idleClosings_.emplace_back(connection, std::chrono::steady_clock::now());
                    }
                    SSL_shutdown(ssl);
                    break;
                }
            }
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!readMore())
                    goto done;
            ShopRequest request;
            request.connection = connection;
            request.arrived = firstBytes;
            {
                const std::string head = buffer.substr(0, headEnd);
                buffer.erase(0, headEnd + 4);
                std::size_t lineEnd = head.find("\r\n");
                const std::string requestLine = head.substr(0, lineEnd);
                const auto sp1 = requestLine.find(' ');
                const auto sp2 = requestLine.rfind(' ');
                request.method = requestLine.substr(0, sp1);
                const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
                const auto question = target.find('?');
                request.path = target.substr(0, question);
                if (question != std::string::npos)
                    request.query = target.substr(question + 1);
                std::size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
                while (start < head.size()) {
                    auto end = head.find("\r\n", start);
                    if (end == std::string::npos)
                        end = head.size();
                    const std::string line = head.substr(start, end - start);
                    const auto colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string value = line.substr(colon + 1);
                        value.erase(0, value.find_first_not_of(' '));
                        request.headers.emplace_back(line.substr(0, colon), value);
                    }
                    start = end + 2;
                }
            }
            request.host = request.header("Host").value_or("");
            if (const auto colon = request.host.find(':'); colon != std::string::npos)
                request.host.resize(colon);
            const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
            while (buffer.size() < length)
                if (!readMore())
                    goto done;
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            if (!buffer.empty()) // the next request's first bytes came with this one
                firstBytes = std::chrono::steady_clock::now();

            ShopHandler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                const auto it = routes_.find(routeKey(request.method, request.host, request.path));
                if (it != routes_.end())
                    handler = it->second;
            }
            ShopResponse response;
            if (handler)
                response = handler(request);
            else
                response = ShopResponse::text("not found", "text/plain");
            if (!handler)
                response.status = 404;

            if (response.stall || response.fault == WireFault::StallWithoutReply) {
                waitForShutdown();
                break;
            }
            if (response.hangUp || response.fault == WireFault::CloseWithoutReply)
                break;
            if (response.fault == WireFault::ResetWithoutReply) {
                resetConnection(fd);
                break;
            }
            if (response.raw) {
                if (!writeAll(*response.raw) || response.close)
                    break;
                continue;
            }

            std::string out =
                "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
            // A handler's own Date replaces the shop's clock.
            if (std::none_of(response.headers.begin(), response.headers.end(), [](const auto& header) {
                    return ::strcasecmp(header.first.c_str(), "Date") == 0;
                }))
                out += "Date: " + httpDate() + "\r\n";
            for (const auto& [name, value] : response.headers)
                out += name + ": " + value + "\r\n";
            if (response.chunkBytes > 0 && response.fault == WireFault::None) {
                out += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
                if (!writeAll(out) || !writeChunked(writeAll, response.body, response.chunkBytes) ||
                    response.close)
                    goto done;
                continue;
            }
            out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            out += "Connection: keep-alive\r\n\r\n";
            const std::string half = response.body.substr(0, response.body.size() / 2);
            switch (response.fault) {
            case WireFault::None: {
                out += response.body;
                // Taken before the write: a thread preempted after it would put the time too late.
                const auto answered = std::chrono::steady_clock::now();
                if (!writeAll(out) || response.close)
                    goto done;
                std::lock_guard lock(mutex_);
                for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
                    if (it->connection == connection && it->arrived == request.arrived) {
                        it->answered = answered;
                        break;
                    }
                continue;
            }
            case WireFault::CutBody:
                writeAll(out + half);
                break;
            case WireFault::ResetBeforeBody:
                writeAll(out);
                resetConnection(fd);
                break;
            case WireFault::ResetDuringBody:
                writeAll(out + half);
                resetConnection(fd);
                break;
            case WireFault::StallDuringBody:
                writeAll(out + half);
                waitForShutdown();
                break;
            case WireFault::CloseWithoutReply:
            case WireFault::ResetWithoutReply:
            case WireFault::StallWithoutReply:
                break; // handled above
            case WireFault::DripBody:
                if (!writeAll(out))
                    goto done;
                for (const char byte : response.body) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (!writeAll(std::string(1, byte)))
                        goto done;
                }
                continue;
            }
            break;
        }
    }
done:
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
}
