#pragma once

#include "net/CookieRules.h"
#include "net/Http1Wire.h"
#include "net/HttpMessage.h"
#include "net/NetworkOptions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CookieJar;
class CurlConnection;
class ReadyConnections;
class TrustStore;
struct curl_slist;
typedef void CURL;

// Makes blocking HTTPS requests on libcurl. A request borrows a libcurl handle
// from the client's pool for its duration, so two threads never share a handle
// (libcurl does not support one connection cache used by concurrent threads),
// while requests made one after another, on whichever thread, reuse the open
// connections of the handle that served the previous one.
//
// With a jar, a request sends the jar's matching cookies and stores what the
// replies set; without one, it starts with no cookies and keeps none after it,
// though cookies set along its redirect chain go on within that chain.
//
// A client may keep connections to a few hosts open ahead of its requests
// (`readyHosts`, see ReadyConnections): a request to such a host then goes out
// on one of them, written and read by Http1Wire, with the same bytes and the
// same cookie handling as through libcurl, a client without a jar included.
class HttpClient
{
public:
    // `wait` bounds every request: its name lookup and connect, each wait for
    // data and the write take at most that long, the whole request
    // WHOLE_REQUEST_WAITS times it, unless the request has a time-out of its own.
    explicit HttpClient(NetworkOptions network = {}, CookieJar* jar = nullptr,
                        const std::vector<std::string>& readyHosts = {},
                        std::chrono::seconds wait = std::chrono::seconds(10));
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Throws TransferError for a request that got no whole reply.
    HttpReply perform(const HttpRequest& request);

    // Ends requests in flight (within about a second) and fails every later one.
    void abort();

    // Opens, in the background, a connection to each ready host that has none
    // open, and drops those the shop closed. Returns at once.
    void keepReady();
    // Closes the connections kept open and idle: the ready ones and libcurl's.
    void closeIdleConnections();
    // The connections kept ready; null for a client without ready hosts.
    ReadyConnections* readyConnections() { return ready_.get(); }

    // Replies larger than this are a failure; no shop page comes near it.
    static constexpr std::size_t MAX_BODY = 16 * 1024 * 1024;
    // How long an urgent request's wait for data spins before it sleeps:
    // several round trips to the shop, a processor's time for an order's moment.
    static constexpr std::chrono::milliseconds URGENT_AWAKE{100};
    // A reply still coming after this many waits for data is given up: a
    // shop that sends a byte now and then would otherwise hold it for good.
    static constexpr int WHOLE_REQUEST_WAITS = 3;
    // As libcurl's own limit, for the redirects the client follows itself.
    static constexpr int MAX_REDIRECTS = 20;

    struct SlistDeleter
    {
        void operator()(curl_slist* list) const;
    };

private:
    struct CurlDeleter
    {
        void operator()(CURL* handle) const;
    };
    using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

    // A libcurl handle and, with a jar, what its cookie engine holds: while
    // `inStep`, exactly the jar at `jarVersion`, so it needs no seeding.
    struct PooledHandle
    {
        CurlPtr curl;
        bool inStep = false;
        std::uint64_t jarVersion = 0;
        std::vector<std::string> cookies;
    };
    class BorrowedHandle;

    // The options every request of this client shares, set once per handle.
    CurlPtr newHandle() const;
    void syncCookies(PooledHandle& handle);

    // `resends`: how often the request was already sent again (SendOncePolicy).
    // `fresh`: on a new connection, not on one libcurl kept open.
    // `chainCookies`, for a client without a jar: what the redirect chain set
    // so far, which its next request carries as libcurl's engine would.
    // `hops`: the redirects followed before this request.
    HttpReply performCurl(const HttpRequest& request, const std::string& url, int resends = 0,
                          bool fresh = false, const std::vector<std::string>& chainCookies = {},
                          int hops = 0);
    // Through a connection kept ready; none when there is no such connection,
    // or it turned out closed or dead before the reply began (then `readyLost`).
    std::optional<HttpReply> performReady(const HttpRequest& request, bool& readyLost);
    Http1Wire::Result readReadyReply(CurlConnection& connection, const HttpRequest& request,
                                     std::chrono::steady_clock::time_point deadline);
    // How long the request's connect and each of its waits for data may take.
    std::chrono::seconds waitFor(const HttpRequest& request) const;
    // The jar's lines as of `version`, read once for every request until the jar changes.
    std::shared_ptr<const CookieRules::Jar> readJar(const std::vector<std::string>& lines,
                                                    std::uint64_t version);
    bool hasReadJar(std::uint64_t version);
    void storeCookies(const HttpRequest& request, const std::vector<std::string>& setCookies,
                      const std::vector<std::string>& before, std::uint64_t seenVersion);
    // The rest of a redirect chain, through libcurl as it would have followed it.
    // A request that must go once is never followed inside libcurl, which
    // could send it again by itself on a connection it kept: each hop goes
    // here, on a new connection, and once it had an answer, a hop that fails
    // leaves the outcome unknown.
    HttpReply followRedirect(const HttpRequest& request, const HttpReply& reply,
                             const std::vector<std::string>& chainCookies = {}, int hops = 0);

    NetworkOptions network_;
    std::chrono::seconds wait_;
    const TrustStore* trust_ = nullptr; // the process's one store for the client's CA file
    CookieJar* jar_;
    std::unique_ptr<curl_slist, SlistDeleter> connectTo_; // outlives the handles that point at it
    std::atomic<bool> aborted_{false};
    std::mutex poolMutex_;
    std::vector<PooledHandle> idleHandles_; // the most recently used last
    std::unique_ptr<ReadyConnections> ready_;
    std::mutex readJarMutex_;
    std::shared_ptr<const CookieRules::Jar> readJar_; // of the jar's lines at readJarVersion_
    std::uint64_t readJarVersion_ = 0;
};
