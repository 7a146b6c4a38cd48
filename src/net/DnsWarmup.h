#pragma once

#include "net/NetworkOptions.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Looks a few shop hosts up ahead of time, in the background, and puts their
// addresses in libcurl's shared cache (DnsCache), so that the first connection
// to each finds them there instead of waiting on the network. The purchase asks
// for it before its start time, with the connections it opens ahead: a
// connection that has to be opened again on the order's path (one the shop
// closed, one replaced for its age) then finds its host already resolved.
//
// A refresh replaces each cache entry in one step, under the cache's lock, so
// there is no moment without one; a failed lookup leaves the old entry to
// expire as libcurl's own would. The addresses come from the system's resolver,
// asked as libcurl asks it.
class DnsWarmup
{
public:
    // Numeric addresses of a host; empty when the lookup failed.
    using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

    // `hosts` are reached on port 443 as `network` says: a connect-to override
    // changes the name looked up, and a numeric address needs no lookup.
    // The program leaves `resolver` and `refreshAfter` at their defaults.
    DnsWarmup(const NetworkOptions& network, const std::vector<std::string>& hosts, Resolver resolver = {},
              std::chrono::seconds refreshAfter = std::chrono::seconds(20));
    // Returns at once, even with a lookup under way; that lookup's result is dropped.
    ~DnsWarmup();

    DnsWarmup(const DnsWarmup&) = delete;
    DnsWarmup& operator=(const DnsWarmup&) = delete;

    // Starts a refresh in the background, unless one is under way or the last
    // ended less than `refreshAfter` ago; true when it did. Returns at once.
    // libcurl drops an entry after 60 seconds: refreshed every 20, the entries
    // outlast a pause between polls and a slow lookup.
    bool keepWarm();

    // Looks every host up now, on the calling thread, and puts the addresses in the cache.
    void refresh();

    // Where libcurl connects for host:port under these CURLOPT_CONNECT_TO entries.
    struct Target
    {
        std::string host;
        int port = 0;
        bool operator==(const Target&) const = default;
    };
    static Target connectTarget(const std::string& host, int port, const std::vector<std::string>& connectTo);

    // An IPv4 or IPv6 address written out, which needs no lookup.
    static bool isNumericAddress(const std::string& host);

    // The system's resolver, asked for the address families libcurl asks for.
    static std::vector<std::string> systemLookup(const std::string& host, int port);

private:
    struct State;
    static void refresh(State& state);

    std::shared_ptr<State> state_; // shared with a background refresh, which may outlive this object
};
