#include "ConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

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
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("proxy: cannot listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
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
    while (!stopping_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, client] { tunnel(client); });
    }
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
        const sockaddr_in address = loopback(std::stoi(head.substr(colon + 1, space - colon - 1)));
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
