#include "ReadyConnections.h"

#include "CurlConnection.h"
#include "CurlOptions.h"
#include "TcpLiveness.h"
#include "TrustStore.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

struct ReadyConnections::State
{
    struct Host
    {
        std::string name;
        std::optional<SteadyClock::time_point> lastFailure;
    };

    struct SlistDeleter
    {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    struct Idle
    {
        std::unique_ptr<CurlConnection> connection;
        std::chrono::nanoseconds since{0}; // on idleClock
    };

    State(const TrustStore& trust, std::chrono::seconds timeout, std::chrono::seconds retryAfter,
          std::chrono::seconds maxIdle, std::function<std::chrono::nanoseconds()> idleClock)
        : trust(trust), timeout(timeout), retryAfter(retryAfter), maxIdle(maxIdle),
          idleClock(idleClock ? std::move(idleClock) : TcpLiveness::bootTime)
    {
    }

    // A closed connection reads as such at once; checking costs a system call.
    // The age counts time asleep: after a suspend the path may be gone.
    bool isFresh(Idle& idle) const { return idleClock() - idle.since < maxIdle && idle.connection->isIdle(); }

    // The hosts that have no connection and may be tried now; drops closed and stale ones.
    std::vector<std::size_t> hostsToOpenLocked()
    {
        idle.erase(std::remove_if(idle.begin(), idle.end(), [this](Idle& one) { return !isFresh(one); }),
                   idle.end());
        std::vector<std::size_t> missing;
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const Host& host = hosts[i];
            const bool open = std::any_of(idle.begin(), idle.end(), [&host](const Idle& one) {
                return one.connection->host() == host.name;
            });
            if (!open && (!host.lastFailure || now - *host.lastFailure >= retryAfter))
                missing.push_back(i);
        }
        return missing;
    }

    const TrustStore& trust;
    const std::chrono::seconds timeout;
    const std::chrono::seconds retryAfter;
    const std::chrono::seconds maxIdle;
    std::unique_ptr<curl_slist, SlistDeleter> connectTo; // outlives every handle that points at it
    const std::function<std::chrono::nanoseconds()> idleClock;
    std::atomic<bool> stop{false};

    std::mutex mutex; // guards everything below; `hosts` names and targets never change
    std::condition_variable openingEnded;
    std::vector<Host> hosts;
    std::vector<Idle> idle;
    bool opening = false;
    std::thread opener;
};

ReadyConnections::ReadyConnections(const NetworkOptions& network, const std::vector<std::string>& hosts,
                                   const TrustStore& trust, std::chrono::seconds timeout,
                                   std::chrono::seconds retryAfter, std::chrono::seconds maxIdle)
    : state_(std::make_shared<State>(trust, timeout, retryAfter, maxIdle, network.idleClock))
{
    for (const auto& host : hosts)
        state_->hosts.push_back({host, std::nullopt});
    for (const auto& entry : network.connectTo)
        state_->connectTo.reset(curl_slist_append(state_->connectTo.release(), entry.c_str()));
}

ReadyConnections::~ReadyConnections()
{
    stop();
    std::unique_lock lock(state_->mutex);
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
}

bool ReadyConnections::serves(const std::string& host) const
{
    return std::any_of(state_->hosts.begin(), state_->hosts.end(),
                       [&host](const State::Host& known) { return known.name == host; });
}

void ReadyConnections::keepOpen()
{
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.opening || state.stop)
        return;
    const std::vector<std::size_t> missing = state.hostsToOpenLocked();
    if (missing.empty())
        return;
    if (state.opener.joinable())
        state.opener.join(); // its opening has ended: this is only the thread's end
    state.opening = true;
    try {
        state.opener = std::thread([shared = state_, missing] {
            // Named for what it does, not after the worker that started it.
            pthread_setname_np(pthread_self(), "ReadyOpener");
            open(*shared, missing);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the requests open their own connections, as without this.
        state.opening = false;
    }
}

void ReadyConnections::openNow()
{
    std::vector<std::size_t> missing;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->opening || state_->stop)
            return;
        missing = state_->hostsToOpenLocked();
        state_->opening = true;
    }
    open(*state_, missing);
}

void ReadyConnections::open(State& state, const std::vector<std::size_t>& hosts)
{
    for (const std::size_t index : hosts) {
        if (state.stop)
            break;
        const std::string& name = state.hosts[index].name;
        std::unique_ptr<CurlConnection> connection;
        if (CurlConnection::HandlePtr handle{curl_easy_init()}) {
            CurlOptions::applyTransport(handle.get(), state.trust, state.connectTo.get());
            connection = CurlConnection::open(std::move(handle), name, state.timeout, state.stop);
        }
        std::lock_guard lock(state.mutex);
        if (connection) {
            state.hosts[index].lastFailure.reset();
            state.idle.push_back({std::move(connection), state.idleClock()});
        } else {
            state.hosts[index].lastFailure = SteadyClock::now();
        }
    }
    std::lock_guard lock(state.mutex);
    state.opening = false;
    state.openingEnded.notify_all();
}

std::unique_ptr<CurlConnection> ReadyConnections::take(const std::string& host)
{
    while (true) {
        State::Idle idle;
        {
            std::lock_guard lock(state_->mutex);
            auto& all = state_->idle;
            const auto it = std::find_if(all.begin(), all.end(), [&host](const State::Idle& candidate) {
                return candidate.connection->host() == host;
            });
            if (it == all.end())
                return nullptr;
            idle = std::move(*it);
            all.erase(it);
        }
        if (state_->isFresh(idle))
            return std::move(idle.connection);
    }
}

void ReadyConnections::giveBack(std::unique_ptr<CurlConnection> connection)
{
    std::lock_guard lock(state_->mutex);
    if (!state_->stop)
        state_->idle.push_back({std::move(connection), state_->idleClock()});
}

void ReadyConnections::closeIdle()
{
    std::vector<State::Idle> closing;
    std::lock_guard lock(state_->mutex);
    closing.swap(state_->idle);
}

int ReadyConnections::idleCount(const std::string& host) const
{
    std::lock_guard lock(state_->mutex);
    const auto& all = state_->idle;
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&host](const State::Idle& idle) {
        return idle.connection->host() == host;
    }));
}
