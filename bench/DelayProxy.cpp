#include "DelayProxy.h"

#include "practice/ArrivalStamp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto SPIN_BEFORE_DUE = std::chrono::microseconds(300);

struct Chunk
{
    Clock::time_point due;
    std::string bytes; // empty: the sender closed its side
};

// The bytes read from one socket, waiting to be written to the other.
struct Direction
{
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    bool readClosed = false;  // nothing more comes from `from`
    bool writeClosed = false; // `to` has been told
    // A floor for the next due time. It starts at the clock's epoch, so it does not hold back the
    // first chunk.
    Clock::time_point lastDue;
};

// Without this, Nagle's algorithm could hold small writes back until earlier ones are
// acknowledged, a delay on top of the intended one.
void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    noDelay(fd);
    ArrivalStamp::enable(fd);
    return fd;
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error here instead of a SIGPIPE, which would end the process by default.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

DelayProxy::DelayProxy(int port, int target, std::chrono::microseconds oneWay,
                       std::chrono::milliseconds idleClose)
    : oneWay_(oneWay), idleClose_(idleClose), target_(target)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("delay proxy: cannot listen on port " + std::to_string(port));
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy()
{
    stopping_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    // Joined outside the lock: a relay takes the same mutex to record a chunk, so joining while
    // holding it could deadlock.
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        relays.swap(relays_);
    }
    for (auto& relay : relays)
        relay.join();
}

// Both ends of the span count, and so do both directions of every connection. Two chunks sent 80
// us and 120 us late within it give 200 us.
std::chrono::microseconds DelayProxy::lateness(Clock::time_point from, Clock::time_point to) const
{
    std::lock_guard lock(mutex_);
    std::chrono::microseconds total{0};
    for (const auto& [when, late] : sent_)
        if (when >= from && when <= to)
            total += late;
    return total;
}

void DelayProxy::acceptLoop()
{
    while (!stopping_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        noDelay(client);
        ArrivalStamp::enable(client);
        const int server = connectLoopback(target_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void DelayProxy::relay(int client, int server)
{
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // the kernel would otherwise wake it up to 50 µs late
    Direction up, down;
    up.from = down.to = client;
    up.to = down.from = server;
    bool firstUp = true;
    // When the shop last took or sent a byte: its keepalive time-out counts from there.
    auto lastAtShop = Clock::now();
    bool closedIdle = false;
    while (!stopping_ && !(up.writeClosed && down.writeClosed)) {
        if (idleClose_.count() > 0 && !closedIdle && up.queue.empty() && down.queue.empty() &&
            Clock::now() - lastAtShop >= idleClose_) {
            // The shop closes: its end reaches the client one way later, and
            // what the client writes from now on never reaches the shop.
            closedIdle = true;
            ++idleCloses_;
            ::shutdown(server, SHUT_RDWR);
            up.writeClosed = up.readClosed = true;
            down.readClosed = true;
            down.queue.push_back({Clock::now() + oneWay_, {}});
        }
        // Send what is due, then wait for more bytes or the next due time.
        auto next = Clock::time_point::max();
        for (Direction* d : {&up, &down}) {
            while (!d->queue.empty() && d->queue.front().due <= Clock::now()) {
                Chunk chunk = std::move(d->queue.front());
                d->queue.pop_front();
                {
                    const auto now = Clock::now();
                    std::lock_guard lock(mutex_);
                    sent_.emplace_back(
                        now, std::chrono::duration_cast<std::chrono::microseconds>(now - chunk.due));
                }
                if (d == &up)
                    lastAtShop = Clock::now();
                if (chunk.bytes.empty() || !writeAll(d->to, chunk.bytes)) {
                    ::shutdown(d->to, SHUT_WR);
                    d->writeClosed = true;
                    d->queue.clear();
                }
            }
            if (!d->queue.empty())
                next = std::min(next, d->queue.front().due);
        }
        pollfd fds[2] = {{up.from, static_cast<short>(up.readClosed ? 0 : POLLIN), 0},
                         {down.from, static_cast<short>(down.readClosed ? 0 : POLLIN), 0}};
        if (idleClose_.count() > 0 && !closedIdle)
            next = std::min(next, lastAtShop + idleClose_ + SPIN_BEFORE_DUE);
        timespec timeout{0, 50'000'000};
        if (next != Clock::time_point::max()) {
            // The last stretch is spun: a thread asleep until the due time wakes
            // a tenth of a millisecond or more after it, on this machine's idle cores.
            const auto wait = std::max(next - Clock::now() - SPIN_BEFORE_DUE, Clock::duration::zero());
            timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
            timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  wait - std::chrono::seconds(timeout.tv_sec))
                                  .count();
        }
        if (::ppoll(fds, 2, &timeout, nullptr) <= 0)
            continue;
        const auto now = Clock::now();
        for (int i = 0; i < 2; ++i) {
            Direction& d = i == 0 ? up : down;
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || d.readClosed)
                continue;
            if (i == 1)
                lastAtShop = now;
            char buffer[65536];
            iovec data{buffer, sizeof buffer};
            alignas(cmsghdr) char control[ArrivalStamp::CONTROL_SIZE];
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(d.from, &message, 0);
            // Delayed from the bytes' arrival: this thread's own waking to them is no part of the way.
            auto due = (n > 0 ? ArrivalStamp::of(message).value_or(now) : now) + oneWay_;
            if (i == 0 && firstUp && n > 0) {
                due += 2 * oneWay_;
                firstUp = false;
            }
            due = std::max(due, d.lastDue);
            d.lastDue = due;
            if (n <= 0) {
                d.readClosed = true;
                d.queue.push_back({due, {}});
            } else {
                d.queue.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
            }
        }
    }
    ::close(client);
    ::close(server);
}
