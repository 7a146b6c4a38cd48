#include "support/ConnectProxy.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Copies both ways until either side ends or the proxy stops.
void pump(int a, int b, const std::atomic<bool>& stopping)
{
    char buffer[16 * 1024];
    while (!stopping) {
        pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(ends, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t count = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            if (count <= 0 ||
                ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count)
                return;
        }
    }
}

} // namespace

ConnectProxy::ConnectProxy()
{
    listenFd_ = Loopback::listen(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy()
{
    stopping_ = true;
    acceptThread_.join();
    for (auto& thread : threads_)
        thread.join();
    ::close(listenFd_);
}

void ConnectProxy::acceptLoop()
{
    Loopback::acceptUntil(listenFd_, stopping_, [this](int client) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, client] { tunnel(client); });
    });
}

// "CONNECT 127.0.0.1:port HTTP/1.1", headers, a blank line; the target is on loopback.
void ConnectProxy::tunnel(int client)
{
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1)
        head += byte;
    const auto colon = head.find(':');
    const auto space = head.find(' ', colon);
    int server = -1;
    if (head.rfind("CONNECT ", 0) == 0 && colon != std::string::npos && space != std::string::npos) {
        const sockaddr_in address = Loopback::address(std::stoi(head.substr(colon + 1, space - colon - 1)));
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(server);
            server = -1;
        }
    }
    const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (server >= 0) {
        ++tunnels_;
        pump(client, server, stopping_);
        ::close(server);
    }
    ::close(client);
}
