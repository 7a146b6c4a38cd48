#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A TCP relay on loopback that delays every byte by a fixed one-way time in
// each direction, so that a client on the same machine sees the round trips of
// a distant server. A connection's first bytes from the client wait one round
// trip more, standing for the TCP handshake that loopback completes at once:
// the server sees them when it would over the distant link. Bytes are delayed
// from the moment the kernel took them in, so the relay's waking to them adds
// nothing; how late it sends them is kept (lateness()).
class DelayProxy
{
public:
    // Listens on 127.0.0.1:`port` and relays each connection to 127.0.0.1:`target`.
    // With `idleClose`, a connection that carried nothing for that long is
    // closed as a shop with that keepalive time-out closes it: its end
    // reaches the client one way later, and what the client sends after the
    // close goes nowhere.
    DelayProxy(int port, int target, std::chrono::microseconds oneWay,
               std::chrono::milliseconds idleClose = std::chrono::milliseconds(0));
    ~DelayProxy();

    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // How late, in all, the chunks sent between `from` and `to` went out after
    // they were due: the relay's own share of the time it was meant to add.
    std::chrono::microseconds lateness(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) const;
    // How many connections were closed for being idle.
    int idleCloses() const { return idleCloses_; }

private:
    void acceptLoop();
    void relay(int client, int server);

    std::chrono::microseconds oneWay_;
    std::chrono::milliseconds idleClose_;
    std::atomic<int> idleCloses_{0};
    int listenFd_ = -1;
    int target_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    // When each chunk went out, and how late.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::microseconds>> sent_;
    std::thread acceptThread_;
    std::vector<std::thread> relays_;
};
