#pragma once

#include "NetworkOptions.h"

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
// open. Connections the shop closed while idle are noticed and replaced by the
// next top-up; a host that cannot be reached is tried again after a while.
// None is kept idle for longer than `maxIdle`, counted with time asleep
// (NetworkOptions::idleClock): a router on the way may forget a quiet
// connection without a word to either end, as a suspend may lose the path.
class ReadyConnections
{
public:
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

    // Drops idle connections the shop has closed and, in the background,
    // opens one to each host that has none. Returns at once.
    void keepOpen();
    // The same, on the calling thread.
    void openNow();

    // An open connection to the host, now the caller's; null when there is none.
    std::unique_ptr<CurlConnection> take(const std::string& host);
    // A connection that stays open after its request, for the next one.
    void giveBack(std::unique_ptr<CurlConnection> connection);

    // Closes every idle connection now, so that none waits half-closed for
    // the next purchase; later top-ups open new ones.
    void closeIdle();

    // The idle connections to `host` (for tests).
    int idleCount(const std::string& host) const;

    // No more openings; an opening under way ends within a tenth of a second.
    void stop();

private:
    struct State;
    static void open(State& state, const std::vector<std::size_t>& hosts);

    std::shared_ptr<State> state_; // shared with an opening under way, which may outlive this object
};
