#include "ReadyConnections.h"

#include "TlsConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

namespace {

bool isNumericAddress(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

} // namespace

ReadyConnections::ReadyConnections(const NetworkOptions& network, const std::vector<std::string>& hosts,
                                   const TrustStore& trust, std::chrono::seconds timeout,
                                   DnsWarmup::Resolver resolver, std::chrono::seconds retryAfter,
                                   std::chrono::seconds maxIdle)
    : trust_(trust), timeout_(timeout), retryAfter_(retryAfter), maxIdle_(maxIdle),
      resolver_(resolver ? std::move(resolver) : DnsWarmup::systemLookup)
{
    for (const auto& host : hosts)
        hosts_.push_back({host, DnsWarmup::connectTarget(host, 443, network.connectTo), std::nullopt});
}

ReadyConnections::~ReadyConnections()
{
    stop();
    if (opener_.joinable())
        opener_.join();
}

void ReadyConnections::stop()
{
    stop_ = true;
}

bool ReadyConnections::serves(const std::string& host) const
{
    return std::any_of(hosts_.begin(), hosts_.end(),
                       [&host](const Host& known) { return known.name == host; });
}

std::vector<std::size_t> ReadyConnections::hostsToOpenLocked()
{
    idle_.erase(std::remove_if(idle_.begin(), idle_.end(), [this](Idle& idle) { return !isFresh(idle); }),
                idle_.end());
    std::vector<std::size_t> missing;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        const Host& host = hosts_[i];
        const bool open = std::any_of(idle_.begin(), idle_.end(), [&host](const Idle& idle) {
            return idle.connection->host() == host.name;
        });
        if (!open && (!host.lastFailure || now - *host.lastFailure >= retryAfter_))
            missing.push_back(i);
    }
    return missing;
}

void ReadyConnections::keepOpen()
{
    std::lock_guard lock(mutex_);
    if (opening_ || stop_)
        return;
    const std::vector<std::size_t> missing = hostsToOpenLocked();
    if (missing.empty())
        return;
    if (opener_.joinable())
        opener_.join(); // its opening has ended: it is only the thread's end
    opening_ = true;
    try {
        opener_ = std::thread([this, missing] { open(missing); });
    } catch (const std::system_error&) {
        // No thread to be had: the requests open their own connections, as without this.
        opening_ = false;
    }
}

void ReadyConnections::openNow()
{
    std::vector<std::size_t> missing;
    {
        std::lock_guard lock(mutex_);
        if (opening_ || stop_)
            return;
        missing = hostsToOpenLocked();
        opening_ = true;
    }
    open(missing);
}

void ReadyConnections::open(const std::vector<std::size_t>& hosts)
{
    for (const std::size_t index : hosts) {
        const DnsWarmup::Target target = hosts_[index].target;
        const std::vector<std::string> addresses = isNumericAddress(target.host)
                                                       ? std::vector<std::string>{target.host}
                                                       : resolver_(target.host, target.port);
        auto connection =
            TlsConnection::open(hosts_[index].name, addresses, target.port, trust_, timeout_, stop_);
        std::lock_guard lock(mutex_);
        if (connection) {
            hosts_[index].lastFailure.reset();
            idle_.push_back({std::move(connection), std::chrono::steady_clock::now()});
        } else {
            hosts_[index].lastFailure = std::chrono::steady_clock::now();
        }
    }
    std::lock_guard lock(mutex_);
    opening_ = false;
}

// A closed connection reads as such at once; checking costs a system call.
bool ReadyConnections::isFresh(Idle& idle) const
{
    return std::chrono::steady_clock::now() - idle.since < maxIdle_ && idle.connection->isIdle();
}

std::unique_ptr<TlsConnection> ReadyConnections::take(const std::string& host)
{
    while (true) {
        Idle idle;
        {
            std::lock_guard lock(mutex_);
            const auto it = std::find_if(idle_.begin(), idle_.end(), [&host](const Idle& candidate) {
                return candidate.connection->host() == host;
            });
            if (it == idle_.end())
                return nullptr;
            idle = std::move(*it);
            idle_.erase(it);
        }
        if (isFresh(idle))
            return std::move(idle.connection);
    }
}

void ReadyConnections::giveBack(std::unique_ptr<TlsConnection> connection)
{
    std::lock_guard lock(mutex_);
    if (!stop_)
        idle_.push_back({std::move(connection), std::chrono::steady_clock::now()});
}

int ReadyConnections::idleCount(const std::string& host) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(
        idle_.begin(), idle_.end(), [&host](const Idle& idle) { return idle.connection->host() == host; }));
}
