#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on loopback in front of a server, whose path can die silently:
// stall() stops forwarding on every connection open at that moment, both ways,
// without closing it, as a router that forgot a connection or a dead Wi-Fi
// does; connections opened afterwards are relayed as before.
class StallingRelay
{
public:
    // Relays each connection to 127.0.0.1:`target`, from a free loopback port.
    explicit StallingRelay(int target);
    ~StallingRelay();

    StallingRelay(const StallingRelay&) = delete;
    StallingRelay& operator=(const StallingRelay&) = delete;

    int port() const { return port_; }
    // Returns once nothing more goes through the stalled connections.
    void stall();
    // Bytes that clients wrote into stalled connections since, left unread.
    std::size_t bytesHeld();

private:
    struct Link
    {
        int client = -1;
        int server = -1;
        std::atomic<bool> stalled{false};
        std::atomic<bool> ended{false}; // its relaying thread forwards nothing more
    };

    void acceptLoop();
    void relay(Link& link);

    int target_ = 0;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};
