#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// An HTTP proxy on loopback that only tunnels (CONNECT host:port), as the
// user's https_proxy would, and counts the tunnels it opened.
class ConnectProxy
{
public:
    ConnectProxy();
    ~ConnectProxy();

    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    int tunnels() const { return tunnels_; }

private:
    void acceptLoop();
    void tunnel(int client);

    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> tunnels_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};
