#include "net/HttpClient.h"

#include "net/CookieJar.h"
#include "net/CookieRules.h"
#include "net/CurlConnection.h"
#include "net/CurlOptions.h"
#include "net/Http1Wire.h"
#include "net/ReadyConnections.h"
#include "net/SendOncePolicy.h"
#include "net/TcpLiveness.h"
#include "net/TcpProgress.h"
#include "net/TransferError.h"
#include "net/TrustStore.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <strings.h>
#include <unistd.h>

namespace {

using SlistPtr = std::unique_ptr<curl_slist, HttpClient::SlistDeleter>;

// Global libcurl set-up, once per process and before any handle.
void initCurlOnce()
{
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct Transfer
{
    HttpReply* reply = nullptr;
    bool tooLarge = false;
    const std::atomic<bool>* aborted = nullptr;
    bool abortedByUs = false;
    bool setsCookies = false; // a reply on the way had a Set-Cookie header
    // Idle watchdog for requests with a time-out: no data for that long ends them.
    int idleSeconds = 0;
    bool idleExpired = false;
    curl_off_t lastDown = -1, lastUp = -1;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool headersDone = false;     // of the reply being read: what follows is its body and trailers
    std::size_t trailerBytes = 0; // the header lines after its body
    bool trailersTooLarge = false;
    bool requestSent = false; // libcurl began to send the request on an open connection
    bool replyBegan = false;  // a byte of a reply came
    // The connection the request went on and the bytes written to it before,
    // then whether it provably never reached the shop when libcurl closed it.
    // libcurl names a connection's socket only once the transfer is done: the
    // one this transfer opened, and did not close on the way, is the one.
    std::vector<curl_socket_t> opened;
    curl_socket_t socket = CURL_SOCKET_BAD;
    TcpProgress::Mark before;
    std::optional<std::uint64_t> acknowledgedAtClose;

    // The request provably never reached the shop (see TcpProgress::neverReachedPeer).
    // libcurl reports an empty reply when the connection's end came as a FIN,
    // before any reset; what came before it would have been read.
    bool neverArrived(CURLcode code) const
    {
        return requestSent && !replyBegan && acknowledgedAtClose && before.written &&
               *acknowledgedAtClose <= *before.written && (before.peerClosed || code == CURLE_GOT_NOTHING);
    }
};

// The transfer under way on this thread, whose connection libcurl may close.
thread_local Transfer* watchedTransfer = nullptr;

// libcurl's own cap on the header lines of a reply, its interim replies included.
constexpr std::size_t MAX_TRAILER_BYTES = 300 * 1024;

// libcurl keeps connections open between requests: a dead path must show.
int onSocketMade(void*, curl_socket_t socket, curlsocktype)
{
    TcpLiveness::applyTo(socket);
    if (Transfer* transfer = watchedTransfer)
        transfer->opened.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int onRequestReady(void* user, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->requestSent = true;
    transfer->socket = transfer->opened.empty() ? CURL_SOCKET_BAD : transfer->opened.back();
    transfer->before = TcpProgress::before(transfer->socket);
    return CURL_PREREQFUNC_OK;
}

// The kernel forgets a connection's counters with its socket: they are read
// just before it goes. A connection closed after its transfer, by another
// transfer or with the handle, finds no watched transfer here.
int onCloseSocket(void*, curl_socket_t socket)
{

    if (Transfer* transfer = watchedTransfer) {
        std::erase(transfer->opened, socket);
        if (transfer->socket == socket)
            transfer->acknowledgedAtClose = TcpProgress::bytesAcknowledged(socket);
    }
    return ::close(socket);
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->reply->body.size() + bytes > HttpClient::MAX_BODY) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->reply->body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->replyBegan = true;
    const size_t bytes = size * count;
    // libcurl bounds the header lines of each reply, but hands on a chunked
    // body's trailers without end: the kept-open reader's cap holds for them.
    if (transfer->headersDone && (transfer->trailerBytes += bytes) > MAX_TRAILER_BYTES) {
        transfer->trailersTooLarge = true;
        return 0;
    }
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->reply->headers.clear(); // a new reply after a redirect
        transfer->headersDone = false;
        transfer->trailerBytes = 0;
    } else if (line.empty()) {
        transfer->headersDone = true;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        if (colon == 10 && strncasecmp(line.c_str(), "set-cookie", 10) == 0)
            transfer->setsCookies = true;
        std::string value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        transfer->reply->headers.emplace_back(
            line.substr(0, colon), start == std::string::npos ? std::string() : value.substr(start));
    }
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->aborted->load()) {
        transfer->abortedByUs = true;
        return 1;
    }
    if (transfer->idleSeconds <= 0)
        return 0;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != transfer->lastDown || ulnow != transfer->lastUp) {
        transfer->lastDown = dlnow;
        transfer->lastUp = ulnow;
        transfer->lastActivity = now;
        return 0;
    }
    if (now - transfer->lastActivity >= std::chrono::seconds(transfer->idleSeconds)) {
        transfer->idleExpired = true;
        return 1;
    }
    return 0;
}

std::vector<std::string> dumpCookies(CURL* handle)
{
    std::vector<std::string> lines;
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &raw) != CURLE_OK)
        return lines;
    SlistPtr list(raw);
    for (auto* item = list.get(); item; item = item->next)
        lines.emplace_back(item->data);
    return lines;
}

TransferError curlFailure(TransferError::Kind kind, CURLcode code)
{
    return TransferError(kind, TransferError::Cause::Curl, curl_easy_strerror(code));
}

const std::string* firstHeader(const HeaderList& headers, const char* name)
{
    for (const auto& [header, value] : headers)
        if (strcasecmp(header.c_str(), name) == 0)
            return &value;
    return nullptr;
}

void seedCookies(CURL* handle, const std::vector<std::string>& lines)
{
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    for (const auto& line : lines)
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
}

} // namespace

void HttpClient::CurlDeleter::operator()(CURL* handle) const
{
    curl_easy_cleanup(handle);
}

void HttpClient::SlistDeleter::operator()(curl_slist* list) const
{
    curl_slist_free_all(list);
}

HttpClient::HttpClient(NetworkOptions network, CookieJar* jar, const std::vector<std::string>& readyHosts,
                       std::chrono::seconds wait)
    : network_(std::move(network)), wait_(wait), jar_(jar)
{
    initCurlOnce();
    trust_ = &TrustStore::forFile(network_.caFile);
    for (const auto& entry : network_.connectTo)
        connectTo_.reset(curl_slist_append(connectTo_.release(), entry.c_str()));
    if (!readyHosts.empty())
        ready_ = std::make_unique<ReadyConnections>(network_, readyHosts, *trust_, wait);
}

HttpClient::~HttpClient() = default;

void HttpClient::abort()
{
    aborted_ = true;
    if (ready_)
        ready_->stop();
}

void HttpClient::keepReady()
{
    if (ready_ && !aborted_)
        ready_->keepOpen();
    // The order's first request then finds the jar read.
    if (ready_ && jar_ && !hasReadJar(jar_->version())) {
        std::uint64_t version = 0;
        const std::vector<std::string> lines = jar_->lines(version);
        readJar(lines, version);
    }
}

void HttpClient::closeIdleConnections()
{
    if (ready_)
        ready_->closeIdle();
    std::vector<PooledHandle> idle;
    std::lock_guard lock(poolMutex_);
    idle.swap(idleHandles_);
}

// Handles are never reset between requests: libcurl 7.88 loses (leaks) a
// handle's cookie file list on reset, and the cookie engine with it. Instead
// every option that differs between requests is set anew for each request.
HttpClient::CurlPtr HttpClient::newHandle() const
{
    CurlPtr handle(curl_easy_init());
    if (!handle)
        throw TransferError(TransferError::Kind::Failed, TransferError::Cause::NoHandle);
    CURL* h = handle.get();
    CurlOptions::applyTransport(h, *trust_, connectTo_.get());
    // The same keepalive as CurlOptions gives, and the transfer's note of its socket.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Room for a connection to every shop host the session talks to.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 16L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    // Every handle has a cookie engine, so that cookies set along a redirect
    // chain go on within it, as a browser's would. Without a jar the engine
    // is emptied before each request: nothing is sent from or kept after one.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    return handle;
}

// A pooled handle, taken for one request and given back after it.
class HttpClient::BorrowedHandle
{
public:
    explicit BorrowedHandle(HttpClient& client) : client_(client)
    {
        {
            std::lock_guard lock(client_.poolMutex_);
            if (!client_.idleHandles_.empty()) {
                handle_ = std::move(client_.idleHandles_.back());
                client_.idleHandles_.pop_back();
            }
        }
        if (!handle_.curl)
            handle_.curl = client_.newHandle();
    }

    ~BorrowedHandle()
    {
        std::lock_guard lock(client_.poolMutex_);
        client_.idleHandles_.push_back(std::move(handle_));
    }

    PooledHandle& operator*() { return handle_; }

private:
    HttpClient& client_;
    PooledHandle handle_;
};

// Seeding a handle costs a parse of every cookie; in the usual flow one thread
// at a time makes the session's requests and the handle already holds the jar.
void HttpClient::syncCookies(PooledHandle& handle)
{
    if (handle.inStep && handle.jarVersion == jar_->version())
        return;
    seedCookies(handle.curl.get(), jar_->lines(handle.jarVersion));
    handle.cookies = dumpCookies(handle.curl.get()); // libcurl's own spelling of what was seeded
    handle.inStep = true;
}

HttpReply HttpClient::perform(const HttpRequest& request)
{
    if (aborted_)
        throw TransferError(TransferError::Kind::Failed, TransferError::Cause::ClientStopped);
    bool readyLost = false;
    if (auto reply = performReady(request, readyLost))
        return std::move(*reply);
    // A path that failed a connection kept open may hold libcurl's idle ones too.
    return performCurl(request, request.url(), 0, readyLost);
}

std::optional<HttpReply> HttpClient::performReady(const HttpRequest& request, bool& readyLost)
{
    if (!ready_ || !ready_->serves(request.host) || !Http1Wire::canWrite(request))
        return std::nullopt;
    std::unique_ptr<CurlConnection> connection = ready_->take(request.host);
    if (!connection)
        return std::nullopt;

    std::uint64_t version = 0;
    const std::vector<std::string> cookies = jar_ ? jar_->lines(version) : std::vector<std::string>();
    const std::string cookieHeader = CookieRules::cookieHeader(
        *readJar(cookies, version), request.host, request.target(), std::time(nullptr),
        {request.method, Http1Wire::hasOwnHeader(request, "Accept")});
    const TcpProgress::Mark before = TcpProgress::before(connection->socket());
    using enum TransferError::Kind;
    SendOncePolicy::Facts facts;
    facts.mustGoOnce = request.sendOnce;
    facts.written = true;
    facts.onKeptConnection = true;
    // Throws, unless the request is to go again on a new connection.
    const auto lostOnTheWay = [&](bool finishedSince, const TransferError& error) {
        facts.neverArrived = TcpProgress::neverReachedPeer(connection->socket(), before, finishedSince);
        facts.aborted = facts.aborted || aborted_;
        switch (SendOncePolicy::decide(facts)) {
        case SendOncePolicy::Verdict::SendAgain:
            readyLost = true;
            return;
        case SendOncePolicy::Verdict::OutcomeUnknown:
            throw error.withOutcomeUnknown();
        case SendOncePolicy::Verdict::Failure:
            throw error;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + waitFor(request) * WHOLE_REQUEST_WAITS;
    if (!connection->writeAll(Http1Wire::requestBytes(request, cookieHeader), deadline, aborted_)) {
        lostOnTheWay(false, aborted_ ? TransferError(Failed, TransferError::Cause::Aborted)
                                     : curlFailure(Failed, CURLE_SEND_ERROR));
        return std::nullopt;
    }
    Http1Wire::Result result = readReadyReply(*connection, request, deadline);
    using Outcome = Http1Wire::Result::Outcome;
    facts.replyBegan = result.outcome != Outcome::NothingReceived && result.outcome != Outcome::NoReplyInTime;
    facts.replyTooLarge = result.outcome == Outcome::TooLarge;
    facts.aborted = result.outcome == Outcome::Aborted;
    switch (result.outcome) {
    case Outcome::Reply:
        break;
    case Outcome::NothingReceived:
    case Outcome::NoReplyInTime:
        // The shop closed the connection as the request arrived, or just
        // before, or the path died while it was idle.
        lostOnTheWay(result.closedByPeer,
                     TransferError(result.outcome == Outcome::NoReplyInTime ? TimedOut : Failed,
                                   TransferError::Cause::Curl, result.failure));
        return std::nullopt;
    case Outcome::TimedOut:
        lostOnTheWay(false, TransferError(TimedOut, TransferError::Cause::Curl, result.failure));
        return std::nullopt;
    case Outcome::TooLarge:
        lostOnTheWay(false, TransferError(Failed, TransferError::Cause::ReplyTooLarge));
        return std::nullopt;
    case Outcome::Aborted:
        lostOnTheWay(false, TransferError(Failed, TransferError::Cause::Aborted));
        return std::nullopt;
    case Outcome::Failed:
        lostOnTheWay(false, TransferError(Failed, TransferError::Cause::Curl, result.failure));
        return std::nullopt;
    }
    if (result.reusable)
        ready_->giveBack(std::move(connection));
    result.reply.url = request.url();
    if (jar_) {
        storeCookies(request, result.setCookies, cookies, version);
        return followRedirect(request, result.reply);
    }
    // Without a jar nothing is kept, but the rest of a redirect chain still
    // carries what its first reply set, as within one libcurl transfer.
    std::vector<std::string> chainCookies;
    const std::time_t now = std::time(nullptr);
    for (const auto& value : result.setCookies)
        chainCookies = CookieRules::applySetCookie(chainCookies, value, request.host, request.target(), now);
    return followRedirect(request, result.reply, chainCookies);
}

std::chrono::seconds HttpClient::waitFor(const HttpRequest& request) const
{
    return request.timeoutSeconds > 0 ? std::chrono::seconds(request.timeoutSeconds) : wait_;
}

// Each wait for data is bounded, the first one by how soon a live path
// answers, and all of them by the request's deadline.
Http1Wire::Result HttpClient::readReadyReply(CurlConnection& connection, const HttpRequest& request,
                                             std::chrono::steady_clock::time_point deadline)
{
    using std::chrono::milliseconds;
    const milliseconds idle = waitFor(request);
    const milliseconds awake = request.urgent ? URGENT_AWAKE : milliseconds(0);
    bool first = true;
    bool noReply = false;
    Http1Wire::Result result = Http1Wire::readReply(
        [&](char* buffer, std::size_t size, CurlConnection::WaitEnd& end) -> std::size_t {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                end = CurlConnection::WaitEnd::TimedOut;
                return 0;
            }
            const milliseconds wait =
                std::min(first ? std::min(network_.keptOpenReplyWithin, idle) : idle, left);
            const std::size_t count = connection.readSome(buffer, size, wait, awake, aborted_, end);
            noReply = first && end == CurlConnection::WaitEnd::TimedOut;
            first = false;
            return count;
        },
        MAX_BODY, connection.host());
    if (noReply && result.outcome == Http1Wire::Result::Outcome::TimedOut)
        result.outcome = Http1Wire::Result::Outcome::NoReplyInTime;
    return result;
}

bool HttpClient::hasReadJar(std::uint64_t version)
{
    std::lock_guard lock(readJarMutex_);
    return readJar_ && readJarVersion_ == version;
}

std::shared_ptr<const CookieRules::Jar> HttpClient::readJar(const std::vector<std::string>& lines,
                                                            std::uint64_t version)
{
    std::lock_guard lock(readJarMutex_);
    if (!readJar_ || readJarVersion_ != version) {
        readJar_ = CookieRules::readJar(lines);
        readJarVersion_ = version;
    }
    return readJar_;
}

void HttpClient::storeCookies(const HttpRequest& request, const std::vector<std::string>& setCookies,
                              const std::vector<std::string>& before, std::uint64_t seenVersion)
{
    if (setCookies.empty())
        return;
    std::vector<std::string> after = before;
    const std::time_t now = std::time(nullptr);
    for (const auto& value : setCookies)
        after = CookieRules::applySetCookie(after, value, request.host, request.target(), now);
    jar_->applyChanges(before, after, seenVersion);
}

HttpReply HttpClient::followRedirect(const HttpRequest& request, const HttpReply& reply,
                                     const std::vector<std::string>& chainCookies, int hops)
{
    const std::string* location = firstHeader(reply.headers, "Location");
    if (!request.followRedirects || reply.status < 300 || reply.status > 399 || !location)
        return reply;
    // Once a request that must go once had its answer, a way on that fails leaves what it did unknown.
    const TransferError::Kind lost =
        request.sendOnce ? TransferError::Kind::OutcomeUnknown : TransferError::Kind::Failed;
    if (hops >= MAX_REDIRECTS)
        throw curlFailure(lost, CURLE_TOO_MANY_REDIRECTS);

    // The next URL, resolved against this one as libcurl resolves a Location.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    char* next = nullptr;
    char* nextHost = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url().c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location->c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
            CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &next, 0) != CURLUE_OK)
        throw curlFailure(lost, CURLE_URL_MALFORMAT);
    const std::string nextUrl = next;
    curl_free(next);
    std::string host;
    if (curl_url_get(url.get(), CURLUPART_HOST, &nextHost, 0) == CURLUE_OK) {
        host = nextHost;
        curl_free(nextHost);
    }

    HttpRequest followUp = request;
    // libcurl's rules: a POST answered by 301, 302 or 303 goes on as a GET
    // without its body; 307 and 308 repeat the request as it was.
    if (request.method == "POST" && (reply.status == 301 || reply.status == 302 || reply.status == 303)) {
        followUp.method = "GET";
        followUp.body.reset();
        followUp.sendOnce = false;
    }
    // A Host header of the request's own names its first host only.
    if (strcasecmp(host.c_str(), request.host.c_str()) != 0)
        std::erase_if(followUp.headers,
                      [](const auto& header) { return strcasecmp(header.first.c_str(), "Host") == 0; });
    try {
        return performCurl(followUp, nextUrl, 0, request.sendOnce, chainCookies, hops + 1);
    } catch (const TransferError& e) {
        if (request.sendOnce)
            throw e.withOutcomeUnknown();
        throw;
    }
}

HttpReply HttpClient::performCurl(const HttpRequest& request, const std::string& url, int resends, bool fresh,
                                  const std::vector<std::string>& chainCookies, int hops)
{
    BorrowedHandle borrowed(*this);
    PooledHandle& pooled = *borrowed;
    CURL* handle = pooled.curl.get();

    HttpReply reply;
    Transfer transfer;
    transfer.reply = &reply;
    transfer.aborted = &aborted_;
    const long wait = static_cast<long>(waitFor(request).count());
    transfer.idleSeconds = static_cast<int>(wait);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    const bool curlFollows = request.followRedirects && !request.sendOnce;
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, curlFollows ? 1L : 0L);

    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl reads the body during the transfer, not here: it must outlive this block.
        static const std::string noBody;
        const std::string& body = request.body ? *request.body : noBody;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()); // none: the last request's are gone

    // The idle watchdog bounds each wait for data, the write included.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, wait);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, wait * WHOLE_REQUEST_WAITS);

    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    // libcurl sends a request again by itself when a connection it reused
    // closes before the reply begins; on a new connection it never does.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, request.sendOnce || fresh ? 1L : 0L);

    if (jar_) {
        syncCookies(pooled);
        // Until the replies are stored, the engine may hold cookies the jar has not.
        pooled.inStep = false;
    } else if (!chainCookies.empty()) {
        seedCookies(handle, chainCookies);
    } else {
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    }

    watchedTransfer = &transfer;
    const CURLcode code = curl_easy_perform(handle);
    watchedTransfer = nullptr;
    // A connection that failed may also be closed later, with the handle's next use.
    if (std::find(transfer.opened.begin(), transfer.opened.end(), transfer.socket) != transfer.opened.end())
        transfer.acknowledgedAtClose = TcpProgress::bytesAcknowledged(transfer.socket);

    if (code != CURLE_OK) {
        SendOncePolicy::Facts facts;
        facts.mustGoOnce = request.sendOnce;
        facts.written = transfer.requestSent;
        facts.neverArrived = transfer.neverArrived(code);
        facts.replyBegan = transfer.replyBegan;
        facts.replyTooLarge = transfer.tooLarge;
        facts.aborted = transfer.abortedByUs || aborted_;
        facts.resends = resends;
        const SendOncePolicy::Verdict verdict = SendOncePolicy::decide(facts);
        if (verdict == SendOncePolicy::Verdict::SendAgain)
            return performCurl(request, url, resends + 1, false, chainCookies, hops);
        const bool timedOut = transfer.idleExpired || code == CURLE_OPERATION_TIMEDOUT;
        const TransferError::Kind kind = verdict == SendOncePolicy::Verdict::OutcomeUnknown
                                             ? TransferError::Kind::OutcomeUnknown
                                         : timedOut ? TransferError::Kind::TimedOut
                                                    : TransferError::Kind::Failed;
        if (transfer.tooLarge)
            throw TransferError(kind, TransferError::Cause::ReplyTooLarge);
        if (transfer.abortedByUs)
            throw TransferError(kind, TransferError::Cause::Aborted);
        throw curlFailure(kind, transfer.trailersTooLarge ? CURLE_RECV_ERROR
                                : timedOut                ? CURLE_OPERATION_TIMEDOUT
                                                          : code);
    }

    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* effectiveUrl = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl)
        reply.url = effectiveUrl;
    const char* contentType = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        reply.contentType = contentType;

    if (jar_ && !transfer.setsCookies) {
        // Nothing new in the engine: it still holds what it was seeded with.
        pooled.inStep = jar_->version() == pooled.jarVersion;
    } else if (jar_) {
        std::vector<std::string> after = dumpCookies(handle);
        if (const auto version = jar_->applyChanges(pooled.cookies, after, pooled.jarVersion)) {
            pooled.inStep = true;
            pooled.jarVersion = *version;
            pooled.cookies = std::move(after);
        }
    }
    if (request.followRedirects && !curlFollows)
        return followRedirect(request, reply, jar_ ? std::vector<std::string>() : dumpCookies(handle), hops);
    return reply;
}
