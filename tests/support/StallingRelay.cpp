#include "support/StallingRelay.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace {

void noDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

StallingRelay::StallingRelay(int target) : target_(target)
{
    listenFd_ = Loopback::listen(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

StallingRelay::~StallingRelay()
{
    stopping_ = true;
    acceptThread_.join();
    for (auto& thread : threads_)
        thread.join();
    for (auto& link : links_) {
        ::close(link->client);
        ::close(link->server);
    }
    ::close(listenFd_);
}

void StallingRelay::stall()
{
    std::lock_guard lock(mutex_);
    for (auto& link : links_)
        link->stalled = true;
    for (auto& link : links_)
        while (!link->ended)
            std::this_thread::yield();
}

std::size_t StallingRelay::bytesHeld()
{
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (auto& link : links_) {
        int waiting = 0;
        if (link->stalled && ::ioctl(link->client, FIONREAD, &waiting) == 0)
            held += static_cast<std::size_t>(waiting);
    }
    return held;
}

void StallingRelay::acceptLoop()
{
    Loopback::acceptUntil(listenFd_, stopping_, [this](int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback::address(target_);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        noDelay(client);
        noDelay(server);
        auto link = std::make_unique<Link>();
        link->client = client;
        link->server = server;
        std::lock_guard lock(mutex_);
        Link& added = *link;
        links_.push_back(std::move(link));
        threads_.emplace_back([this, &added] { relay(added); });
    });
}

// Until either side ends, or the path stalls: then the bytes stay where they
// are, unread, and both sockets stay open.
void StallingRelay::relay(Link& link)
{
    struct Ended
    {
        Link& link;
        ~Ended() { link.ended = true; }
    } ended{link};
    char buffer[16 * 1024];
    while (!stopping_ && !link.stalled) {
        pollfd ends[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
        if (::poll(ends, 2, 50) <= 0 || link.stalled)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t count = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                ::shutdown(link.client, SHUT_RDWR);
                ::shutdown(link.server, SHUT_RDWR);
                return;
            }
            if (::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count) {
                ::shutdown(link.client, SHUT_RDWR);
                ::shutdown(link.server, SHUT_RDWR);
                return;
            }
        }
    }
}
