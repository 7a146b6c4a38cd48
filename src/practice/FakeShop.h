#pragma once

#include "net/NetworkOptions.h"

class Clock;

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A request exactly as it reached the fake shop.
struct ShopRequest
{
    using Time = std::chrono::steady_clock::time_point;

    std::string method;
    std::string host; // the Host header, without a port
    std::string path;
    std::string query;                                        // raw, without the "?"
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;
    int connection = 0; // which TCP connection carried it, counted from 1
    Time arrived;       // when its first bytes reached the machine
    Time answered;      // when the reply was written; unset for a request not answered

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    // The query or form pairs, decoded, in order.
    std::vector<std::pair<std::string, std::string>> queryFields() const;
    std::vector<std::pair<std::string, std::string>> formFields() const;
    // The first query or form value of that key.
    std::optional<std::string> queryValue(const std::string& key) const;
    std::optional<std::string> formValue(const std::string& key) const;
    // The names of queryFields()/formFields(), in order.
    std::vector<std::string> queryKeys() const;
    std::vector<std::string> formKeys() const;
};

// How an answer goes wrong on the wire, as a network or a shop misbehaves.
enum class WireFault
{
    None,
    CutBody,           // headers and half the body, then the connection closes
    ResetBeforeBody,   // headers, then a reset
    ResetDuringBody,   // headers and half the body, then a reset
    DripBody,          // the body a byte at a time, a millisecond apart
    CloseWithoutReply, // the request is read and handled, then the connection closes
    ResetWithoutReply, // the request is read and handled, then a reset
    StallWithoutReply, // the request is read and handled, then nothing until the shop shuts down
    StallDuringBody,   // headers and half the body, then nothing until the shop shuts down
};

struct ShopResponse
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // e.g. Set-Cookie, Content-Type
    std::string body;
    // Accept the request and answer nothing until the shop shuts down.
    bool stall = false;
    // Close the connection without an answer.
    bool hangUp = false;
    WireFault fault = WireFault::None;
    // Written instead of the shop's own reply, byte for byte: for framings its
    // own writer never uses (chunks, a body that ends with the connection, interim replies).
    std::optional<std::string> raw;
    // Close the connection once the reply is out.
    bool close = false;
    // Send the body in chunks of this many bytes, each written on its own
    // (as a server streams a page it renders); 0: with a Content-Length.
    std::size_t chunkBytes = 0;

    static ShopResponse text(std::string body, std::string contentType = "text/plain; charset=utf-8");
    static ShopResponse json(std::string body);
    static ShopResponse html(std::string body, std::string contentType = "text/html; charset=utf-8");
    static ShopResponse redirect(const std::string& location, int status = 302);
    ShopResponse& setCookie(const std::string& cookie);
};

using ShopHandler = std::function<ShopResponse(const ShopRequest&)>;

// When the TLS handshake of one connection reached each point, as the shop saw
// it, so that a benchmark can tell the shop's share of a handshake from the client's.
struct ShopConnectionTimes
{
    using Time = std::chrono::steady_clock::time_point;
    int connection = 0;
    Time accepted;
    Time helloReceived;    // the client's ClientHello read
    Time flightSent;       // the shop's Finished written: its whole flight is out
    Time finishedReceived; // the client's Finished read
    Time established;      // the handshake done, session tickets included
};

// What a client's TLS ClientHello offered, as the shop read it: what tells one
// TLS client from another.
struct ShopClientHello
{
    std::string host;            // the server name asked for
    std::vector<int> extensions; // their types, in the order sent
    std::vector<int> cipherSuites;
    std::vector<int> groups;
    std::string alpn; // the protocol list as sent

    bool operator==(const ShopClientHello&) const = default;
};

// An HTTPS server on loopback that stands in for the shop, in tests and in the
// practice program. It answers under the shop's real host names (the client
// connects to it through NetworkOptions::connectTo and trusts
// CertificateAuthority::shop()), keeps connections alive, and records every
// request. Unrouted requests get 404.
class FakeShop
{
public:
    // Listens on a free loopback port, or on the one given. `hosts`: the
    // names its certificate gives instead of the shop's, for a server that
    // stands in for other services.
    explicit FakeShop(int port = 0, const std::vector<std::string>& hosts = {});
    ~FakeShop();

    FakeShop(const FakeShop&) = delete;
    FakeShop& operator=(const FakeShop&) = delete;

    int port() const { return port_; }

    // Routes "METHOD host path" (path without query) to a handler; a later route replaces an earlier one.
    void route(const std::string& method, const std::string& host, const std::string& path,
               ShopHandler handler);

    // How the TLS handshake of the next new connections goes wrong.
    enum class HandshakeFault
    {
        AbortMidway,   // the connection closes after the client's first message
        OtherHostCert, // a certificate of the test CA, but for another host name
        // The connection closes as soon as the shop's flight is out: the
        // client completes its handshake, but what it writes then meets a reset
        // and is never acknowledged.
        CloseAfterFlight,
        // The client's first message is read and never answered, until the shop shuts down.
        Stall,
    };
    void failNextHandshakes(HandshakeFault fault, int count = 1);
    // How the next `count` handshakes for this host name (the name the client
    // asks for) go wrong, every one when `count` is 0; none: as they should.
    void failHandshakesFor(const std::string& host, std::optional<HandshakeFault> fault, int count = 0);

    // The shop's own clock, which the Date header of every reply reads (as the
    // shop's servers send one): `clock` (the system's when null) plus `ahead`,
    // which may be negative. The clock must outlive the shop's last reply.
    void setClock(const Clock* clock, std::chrono::milliseconds ahead = std::chrono::milliseconds(0));

    // What a Session needs to reach this shop and trust it.
    NetworkOptions network() const;
    // The same addresses, but trusting a CA that did not sign the shop's certificate.
    NetworkOptions networkWithWrongCa() const;

    std::vector<ShopRequest> requests() const;
    std::vector<ShopRequest> requestsTo(const std::string& host, const std::string& path) const;
    void clearRequests();
    int connectionCount() const { return connections_; }
    // The connections open now.
    int openConnectionCount() const;
    // The handshake times of every connection whose handshake completed, in the order completed.
    std::vector<ShopConnectionTimes> connectionTimes() const;

    // Every ClientHello read, in the order they came.
    std::vector<ShopClientHello> clientHellos() const;

    // Closes every open connection, as a server does with connections idle for too long.
    void closeConnections();
    // From now on, closes each connection that stays idle this long after its
    // handshake or its last reply (close_notify, then the TCP end), as a server
    // with a keepalive time-out does (Apache's is 5 s); zero: never.
    void closeIdleAfter(std::chrono::milliseconds idle);
    // Each connection closed for being idle: which one, and when.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> idleClosings() const;

    // Stops every stalled answer and closes the server; the destructor does it too.
    void shutdown();

private:
    struct Impl;
    void acceptLoop();
    static int onClientHello(struct ssl_st* ssl, int* alert, void* shop);
    void serve(int fd, int connection);
    void waitForShutdown();
    // The Date header's value for a reply written now.
    std::string httpDate() const;

    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, ShopHandler> routes_;
    std::optional<HandshakeFault> handshakeFault_;
    int handshakeFaults_ = 0;
    std::map<std::string, std::pair<HandshakeFault, int>>
        hostHandshakeFaults_; // the fault, how many more (0: all)
    std::vector<ShopRequest> requests_;
    std::vector<ShopConnectionTimes> connectionTimes_;
    const Clock* clock_ = nullptr;
    std::chrono::milliseconds clockAhead_{0};
    std::vector<ShopClientHello> clientHellos_;
    std::vector<int> openFds_;
    std::atomic<long long> idleCloseMs_{0};
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> idleClosings_;
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
};
