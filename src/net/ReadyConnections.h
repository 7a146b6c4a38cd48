#pragma once

#include "net/NetworkOptions.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class CurlConnection;
class TrustStore;

// Open TLS connections to a few shop hosts, made before the requests that need
// them. When the item comes in stock the cart and checkout requests follow one
// another at once; libcurl would open a new connection to each of their hosts
// just then, a TCP and a TLS handshake each on the way to the order, and at a
// start time the first stock query would pay the same. Made while the purchase
// waits or polls, they are ready when it counts.
//
// A connection is taken for one request and given back after it when it stays
// open. Once keepOpen() was called, a watcher thread waits on the idle ones:
// a connection the shop closes (most servers close one idle for a few seconds)
// is dropped the moment its end arrives and a new one opens at once, in the
// background, whether a request comes or not. Each host also gets a second
// connection, opened half the shop's idle time-out after the first (learned
// from the closes seen; half of `maxIdle` before one was seen), so that the
// shop never closes both at one moment and one is ready while the other
// reopens. A host that cannot be reached is tried again after `retryAfter`.
// None is kept idle for longer than `maxIdle`, counted with time asleep
// (NetworkOptions::idleClock): a router on the way may forget a quiet
// connection without a word to either end, as a suspend may lose the path.
class ReadyConnections
{
public:
    // How many connections each host has, when it has all.
    static constexpr int PER_HOST = 2;

    // `hosts` are reached on port 443 by libcurl, as every other request is
    // (a connect-to override, the proxy from the environment, the shared name
    // cache); each attempt to open one ends after `timeout`. The program
    // leaves the last two at their defaults.
    ReadyConnections(const NetworkOptions& network, const std::vector<std::string>& hosts,
                     const TrustStore& trust, std::chrono::seconds timeout,
                     std::chrono::seconds retryAfter = std::chrono::seconds(20),
                     std::chrono::seconds maxIdle = std::chrono::seconds(30));
    // Waits for an opening under way to end, which a stop makes it do within a
    // tenth of a second; one still looking a name up is left to end alone.
    ~ReadyConnections();

    ReadyConnections(const ReadyConnections&) = delete;
    ReadyConnections& operator=(const ReadyConnections&) = delete;

    bool serves(const std::string& host) const;

    // Keeps every host's connections open from now on, in the background,
    // until closeIdle() or stop(). Returns at once; once they are kept, a call
    // costs a lock and nothing more.
    void keepOpen();
    // Opens one connection to each host that has none, on the calling thread.
    void openNow();

    // An open connection to the host, now the caller's; null when there is none.
    std::unique_ptr<CurlConnection> take(const std::string& host);
    // A connection that stays open after its request, for the next one.
    void giveBack(std::unique_ptr<CurlConnection> connection);

    // Closes every idle connection now and opens none until the next
    // keepOpen(), so that none waits half-closed for the next purchase.
    void closeIdle();

    // The idle connections to `host` (for tests).
    int idleCount(const std::string& host) const;

    // No more openings; an opening under way ends within a tenth of a second.
    void stop();

private:
    struct State;
    static void watch(State& state);
    static void openWhatIsDue(State& state);
    static std::unique_ptr<CurlConnection> open(State& state, std::size_t host);

    std::shared_ptr<State> state_; // shared with an opening under way, which may outlive this object
};
