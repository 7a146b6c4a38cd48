#include "net/ReadyConnections.h"

#include "net/CurlConnection.h"
#include "net/CurlOptions.h"
#include "net/TcpLiveness.h"
#include "net/TrustStore.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Nanoseconds = std::chrono::nanoseconds;

// The watcher's own events; each idle connection has a key of its own above them.
constexpr std::uint64_t WAKE_KEY = 0;
constexpr std::uint64_t TIMER_KEY = 1;
constexpr std::uint64_t FIRST_CONNECTION_KEY = 2;

// A connection the shop ends this soon after it opened or was last used
// tells nothing of an idle time-out. A few of them in a row: the host
// refuses, and is tried again after the retry time rather than at once, over
// and over.
constexpr Nanoseconds SHORTEST_LIFE = std::chrono::milliseconds(100);
constexpr int SHORT_LIVES_BEFORE_RETRY = 3;

struct FileDescriptor
{
    int fd = -1;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

} // namespace

struct ReadyConnections::State : std::enable_shared_from_this<State>
{
    struct Host
    {
        std::string name;
        std::optional<Nanoseconds> lastFailure;     // on idleClock
        std::optional<Nanoseconds> closesIdleAfter; // the shop's idle time-out, as last seen
        int shortLives = 0;                         // connections closed soon after they opened, in a row
        bool opening = false;
    };

    struct SlistDeleter
    {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    struct Idle
    {
        std::unique_ptr<CurlConnection> connection;
        std::size_t host = 0;
        Nanoseconds since{0}; // on idleClock
        std::uint64_t key = 0;
        int socket = -1;
    };

    // A connection taken for a request: it still counts among its host's.
    struct Lent
    {
        const CurlConnection* connection = nullptr;
        std::size_t host = 0;
    };

    struct Plan
    {
        std::optional<std::size_t> open; // a host whose next connection is due now
        std::optional<Nanoseconds> next; // when the next thing falls due, on idleClock
    };

    State(const TrustStore& trust, std::chrono::seconds timeout, std::chrono::seconds retryAfter,
          std::chrono::seconds maxIdle, std::function<Nanoseconds()> idleClock)
        : trust(trust), timeout(timeout), retryAfter(retryAfter), maxIdle(maxIdle),
          idleClock(idleClock ? std::move(idleClock) : TcpLiveness::bootTime)
    {
        // The timer counts time asleep, as the idle ages do.
        if (events.fd >= 0 && wake.fd >= 0 && timer.fd >= 0) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = WAKE_KEY;
            bool added = ::epoll_ctl(events.fd, EPOLL_CTL_ADD, wake.fd, &event) == 0;
            event.data.u64 = TIMER_KEY;
            added = ::epoll_ctl(events.fd, EPOLL_CTL_ADD, timer.fd, &event) == 0 && added;
            canWatch = added;
        }
    }

    // A closed connection reads as such at once; checking costs a system call.
    // The age counts time asleep: after a suspend the path may be gone.
    bool isFresh(Nanoseconds since, CurlConnection& connection) const
    {
        return idleClock() - since < maxIdle && connection.isIdle();
    }

    void wakeWatcher() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.fd, &one, sizeof one);
    }

    std::optional<std::size_t> hostIndex(const std::string& name) const
    {
        for (std::size_t i = 0; i < hosts.size(); ++i)
            if (hosts[i].name == name)
                return i;
        return std::nullopt;
    }

    void addIdleLocked(std::unique_ptr<CurlConnection> connection, std::size_t host)
    {
        Idle entry{std::move(connection), host, idleClock(), nextKey++, -1};
        entry.socket = entry.connection->socket();
        if (canWatch && entry.socket >= 0) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u64 = entry.key;
            ::epoll_ctl(events.fd, EPOLL_CTL_ADD, entry.socket, &event);
        }
        idle.push_back(std::move(entry));
    }

    // The connection leaves the idle ones, and the watcher's eyes, before
    // anyone writes on it or closes it.
    std::unique_ptr<CurlConnection> removeIdleLocked(std::vector<Idle>::iterator it)
    {
        if (canWatch && it->socket >= 0)
            ::epoll_ctl(events.fd, EPOLL_CTL_DEL, it->socket, nullptr);
        std::unique_ptr<CurlConnection> connection = std::move(it->connection);
        idle.erase(it);
        return connection;
    }

    // Half the shop's idle time-out, once a close showed it: the second
    // connection then lives half a lifetime apart from the first, and the
    // two are never closed together.
    Nanoseconds spacing(const Host& host) const
    {
        Nanoseconds cycle = maxIdle;
        if (host.closesIdleAfter)
            cycle = std::min(cycle, *host.closesIdleAfter);
        return cycle / 2;
    }

    // Moves the connections idle for too long into `dropped`, and says which
    // host has a connection due now and when the next one falls due.
    Plan planLocked(Nanoseconds now, std::vector<std::unique_ptr<CurlConnection>>& dropped)
    {
        Plan plan;
        const auto dueAt = [&plan](Nanoseconds at) {
            if (!plan.next || at < *plan.next)
                plan.next = at;
        };
        for (auto it = idle.begin(); it != idle.end();) {
            if (now - it->since >= maxIdle) {
                const auto index = it - idle.begin();
                dropped.push_back(removeIdleLocked(it));
                it = idle.begin() + index;
            } else {
                dueAt(it->since + maxIdle);
                ++it;
            }
        }
        if (!kept || stop)
            return plan;
        for (std::size_t h = 0; h < hosts.size(); ++h) {
            const Host& host = hosts[h];
            if (host.opening)
                continue;
            if (host.lastFailure && now - *host.lastFailure < retryAfter) {
                dueAt(*host.lastFailure + retryAfter);
                continue;
            }
            int count = 0;
            Nanoseconds youngest{0};
            for (const Idle& one : idle)
                if (one.host == h) {
                    ++count;
                    youngest = std::max(youngest, one.since);
                }
            for (const Lent& one : lent)
                if (one.host == h) {
                    ++count;
                    youngest = now; // in use: as young as a connection can be
                }
            if (count >= PER_HOST)
                continue;
            const Nanoseconds due = count == 0 ? now : youngest + spacing(host);
            if (due > now)
                dueAt(due);
            else if (!plan.open)
                plan.open = h;
        }
        return plan;
    }

    void armTimer(std::optional<Nanoseconds> in) const
    {
        itimerspec arming{};
        if (in) {
            const Nanoseconds wait = std::max(*in, Nanoseconds(1));
            arming.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            arming.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        ::timerfd_settime(timer.fd, 0, &arming, nullptr);
    }

    // A connection lent out that closes instead of coming back: its host is
    // short of one, now.
    void neverReturned(const CurlConnection* connection)
    {
        {
            std::lock_guard lock(mutex);
            const auto it = std::find_if(lent.begin(), lent.end(), [connection](const Lent& one) {
                return one.connection == connection;
            });
            if (it == lent.end())
                return;
            lent.erase(it);
        }
        wakeWatcher();
    }

    void startOpenerLocked()
    {
        if (opener.joinable())
            opener.join(); // its opening has ended: this is only the thread's end
        opening = true;
        try {
            opener = std::thread([shared = shared_from_this()] {
                // Named for what it does, not after the worker that started it.
                pthread_setname_np(pthread_self(), "ReadyOpener");
                ReadyConnections::openWhatIsDue(*shared);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the requests open their own connections, as without this.
            opening = false;
        }
    }

    const TrustStore& trust;
    const std::chrono::seconds timeout;
    const std::chrono::seconds retryAfter;
    const Nanoseconds maxIdle;
    std::unique_ptr<curl_slist, SlistDeleter> connectTo; // outlives every handle that points at it
    const std::function<Nanoseconds()> idleClock;
    std::atomic<bool> stop{false};
    const FileDescriptor events{::epoll_create1(EPOLL_CLOEXEC)};
    const FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    const FileDescriptor timer{::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)};
    bool canWatch = false;

    std::mutex mutex; // guards everything below; `hosts` names and targets never change
    std::condition_variable openingEnded;
    std::vector<Host> hosts;
    std::vector<Idle> idle;
    std::vector<Lent> lent;
    std::uint64_t nextKey = FIRST_CONNECTION_KEY;
    bool kept = false; // keepOpen() called, and closeIdle() not since
    bool opening = false;
    std::thread opener;
    std::thread watcher;
};

ReadyConnections::ReadyConnections(const NetworkOptions& network, const std::vector<std::string>& hosts,
                                   const TrustStore& trust, std::chrono::seconds timeout,
                                   std::chrono::seconds retryAfter, std::chrono::seconds maxIdle)
    : state_(std::make_shared<State>(trust, timeout, retryAfter, maxIdle, network.idleClock))
{
    for (const auto& host : hosts)
        state_->hosts.push_back({host, std::nullopt, std::nullopt, 0, false});
    for (const auto& entry : network.connectTo)
        state_->connectTo.reset(curl_slist_append(state_->connectTo.release(), entry.c_str()));
}

ReadyConnections::~ReadyConnections()
{
    stop();
    std::unique_lock lock(state_->mutex);
    if (state_->watcher.joinable()) {
        std::thread watcher = std::move(state_->watcher);
        lock.unlock();
        watcher.join(); // it never waits on anything but its events, the stop among them
        lock.lock();
    }
    // A TLS handshake ends at once on the stop; a name lookup cannot be cut short.
    const bool ended =
        state_->openingEnded.wait_for(lock, std::chrono::seconds(1), [this] { return !state_->opening; });
    if (!state_->opener.joinable())
        return;
    std::thread opener = std::move(state_->opener);
    lock.unlock();
    if (ended)
        opener.join();
    else
        opener.detach();
}

void ReadyConnections::stop()
{
    state_->stop = true;
    state_->wakeWatcher();
}

bool ReadyConnections::serves(const std::string& host) const
{
    return state_->hostIndex(host).has_value();
}

void ReadyConnections::keepOpen()
{
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.stop || (state.kept && state.watcher.joinable()))
        return;
    state.kept = true;
    if (!state.canWatch) {
        // Without the watcher's descriptors: each call opens what is missing, as the requests go.
        if (!state.opening)
            state.startOpenerLocked();
        return;
    }
    if (state.watcher.joinable()) {
        state.wakeWatcher();
        return;
    }
    try {
        state.watcher = std::thread([&state] {
            pthread_setname_np(pthread_self(), "ReadyWatch");
            watch(state);
        });
    } catch (const std::system_error&) {
        if (!state.opening)
            state.startOpenerLocked();
    }
}

// Waits on the idle connections and the time of the next opening; the only
// thread that reads a connection it has not taken, always under the lock.
void ReadyConnections::watch(State& state)
{
    epoll_event ready[8];
    while (!state.stop) {
        std::vector<std::unique_ptr<CurlConnection>> dropped; // closed once the lock is released
        {
            std::lock_guard lock(state.mutex);
            const Nanoseconds now = state.idleClock();
            const State::Plan plan = state.planLocked(now, dropped);
            if (plan.open && !state.opening)
                state.startOpenerLocked();
            state.armTimer(plan.next ? std::optional<Nanoseconds>(*plan.next - now) : std::nullopt);
        }
        dropped.clear();
        const int count = ::epoll_wait(state.events.fd, ready, 8, -1);
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = ready[i].data.u64;
            if (key == WAKE_KEY || key == TIMER_KEY) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t read =
                    ::read(key == WAKE_KEY ? state.wake.fd : state.timer.fd, &value, sizeof value);
                continue;
            }
            std::lock_guard lock(state.mutex);
            const auto it = std::find_if(state.idle.begin(), state.idle.end(),
                                         [key](const State::Idle& one) { return one.key == key; });
            if (it == state.idle.end())
                continue; // taken since
            // Session tickets are read here and the connection stays; an end or stray bytes end it.
            const bool hungUp = (ready[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            if (!hungUp && it->connection->isIdle())
                continue;
            const Nanoseconds now = state.idleClock();
            State::Host& host = state.hosts[it->host];
            const Nanoseconds life = now - it->since;
            if (life >= SHORTEST_LIFE) {
                host.closesIdleAfter = life;
                host.shortLives = 0;
            } else if (++host.shortLives >= SHORT_LIVES_BEFORE_RETRY) {
                host.lastFailure = now;
                host.shortLives = 0;
            }
            dropped.push_back(state.removeIdleLocked(it));
        }
    }
}

void ReadyConnections::openWhatIsDue(State& state)
{
    while (true) {
        std::size_t host = 0;
        {
            std::vector<std::unique_ptr<CurlConnection>> dropped;
            std::lock_guard lock(state.mutex);
            const State::Plan plan = state.planLocked(state.idleClock(), dropped);
            if (!plan.open) {
                state.opening = false;
                state.openingEnded.notify_all();
                break;
            }
            host = *plan.open;
            state.hosts[host].opening = true;
            // `dropped` closes after the lock is released: declared before it.
        }
        std::unique_ptr<CurlConnection> connection = open(state, host);
        std::unique_ptr<CurlConnection> unwanted; // closed once the lock is released
        {
            std::lock_guard lock(state.mutex);
            State::Host& entry = state.hosts[host];
            entry.opening = false;
            if (!connection) {
                entry.lastFailure = state.idleClock();
            } else if (state.kept && !state.stop) {
                entry.lastFailure.reset();
                state.addIdleLocked(std::move(connection), host);
            } else {
                unwanted = std::move(connection);
            }
        }
        state.wakeWatcher(); // the next opening counts from this one
    }
    state.wakeWatcher();
}

void ReadyConnections::openNow()
{
    State& state = *state_;
    std::vector<std::size_t> missing;
    {
        std::vector<std::unique_ptr<CurlConnection>> closed; // closed once the lock is released
        std::lock_guard lock(state.mutex);
        if (state.opening || state.stop)
            return;
        auto& idle = state.idle;
        for (auto it = idle.begin(); it != idle.end();) {
            if (state.isFresh(it->since, *it->connection)) {
                ++it;
                continue;
            }
            const auto index = it - idle.begin();
            closed.push_back(state.removeIdleLocked(it));
            it = idle.begin() + index;
        }
        const Nanoseconds now = state.idleClock();
        for (std::size_t i = 0; i < state.hosts.size(); ++i) {
            const State::Host& host = state.hosts[i];
            const bool open =
                std::any_of(idle.begin(), idle.end(), [i](const State::Idle& one) { return one.host == i; });
            if (!open && !host.opening && (!host.lastFailure || now - *host.lastFailure >= state.retryAfter))
                missing.push_back(i);
        }
        state.opening = true;
    }
    for (const std::size_t host : missing) {
        if (state.stop)
            break;
        std::unique_ptr<CurlConnection> connection = open(state, host);
        std::lock_guard lock(state.mutex);
        if (connection) {
            state.hosts[host].lastFailure.reset();
            state.addIdleLocked(std::move(connection), host);
        } else {
            state.hosts[host].lastFailure = state.idleClock();
        }
    }
    {
        std::lock_guard lock(state.mutex);
        state.opening = false;
        state.openingEnded.notify_all();
    }
    state.wakeWatcher();
}

std::unique_ptr<CurlConnection> ReadyConnections::open(State& state, std::size_t host)
{
    std::unique_ptr<CurlConnection> connection;
    if (CurlConnection::HandlePtr handle{curl_easy_init()}) {
        CurlOptions::applyTransport(handle.get(), state.trust, state.connectTo.get());
        connection =
            CurlConnection::open(std::move(handle), state.hosts[host].name, state.timeout, state.stop);
    }
    if (connection)
        connection->onClose([weak = state.weak_from_this(), raw = connection.get()] {
            if (const auto shared = weak.lock())
                shared->neverReturned(raw);
        });
    return connection;
}

std::unique_ptr<CurlConnection> ReadyConnections::take(const std::string& host)
{
    State& state = *state_;
    while (true) {
        std::unique_ptr<CurlConnection> connection;
        Nanoseconds since{0};
        {
            std::lock_guard lock(state.mutex);
            // The youngest: the furthest from the shop's idle time-out.
            auto found = state.idle.end();
            for (auto it = state.idle.begin(); it != state.idle.end(); ++it)
                if (state.hosts[it->host].name == host &&
                    (found == state.idle.end() || it->since > found->since))
                    found = it;
            if (found == state.idle.end())
                return nullptr;
            since = found->since;
            state.lent.push_back({found->connection.get(), found->host});
            connection = state.removeIdleLocked(found);
        }
        if (state.isFresh(since, *connection))
            return connection;
        // Closed here, outside the lock: it leaves the lent ones and the watcher opens another.
    }
}

void ReadyConnections::giveBack(std::unique_ptr<CurlConnection> connection)
{
    State& state = *state_;
    std::unique_ptr<CurlConnection> returned =
        std::move(connection); // closed, if so, once the lock is released
    std::lock_guard lock(state.mutex);
    std::optional<std::size_t> host;
    const auto it = std::find_if(state.lent.begin(), state.lent.end(), [&returned](const State::Lent& one) {
        return one.connection == returned.get();
    });
    if (it != state.lent.end()) {
        host = it->host;
        state.lent.erase(it);
    } else {
        host = state.hostIndex(returned->host());
    }
    if (!state.stop && host)
        state.addIdleLocked(std::move(returned), *host);
}

void ReadyConnections::closeIdle()
{
    State& state = *state_;
    std::vector<std::unique_ptr<CurlConnection>> closing; // closed once the lock is released
    {
        std::lock_guard lock(state.mutex);
        state.kept = false;
        while (!state.idle.empty())
            closing.push_back(state.removeIdleLocked(state.idle.begin()));
    }
    state.wakeWatcher();
}

int ReadyConnections::idleCount(const std::string& host) const
{
    std::lock_guard lock(state_->mutex);
    const auto& all = state_->idle;
    return static_cast<int>(std::count_if(all.begin(), all.end(), [this, &host](const State::Idle& idle) {
        return state_->hosts[idle.host].name == host;
    }));
}
