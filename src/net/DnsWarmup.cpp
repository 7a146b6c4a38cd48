#include "net/DnsWarmup.h"

#include "net/DnsCache.h"
#include "net/HttpClient.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// As libcurl decides whether to ask for IPv6 addresses at all.
bool ipv6Works()
{
    static const bool works = [] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }();
    return works;
}

// "host:port" or "[v6]:port", either part empty, as a CONNECT_TO entry ends.
void readDestination(const std::string& text, std::optional<std::string>& host, std::optional<int>& port)
{
    std::string name;
    std::size_t at = 0;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return;
        name = text.substr(1, close - 1);
        at = close + 1;
    } else {
        at = std::min(text.find(':'), text.size());
        name = text.substr(0, at);
    }
    if (!name.empty())
        host = name;
    if (at + 1 < text.size() && text[at] == ':') {
        char* end = nullptr;
        const long number = std::strtol(text.c_str() + at + 1, &end, 10);
        if (*end == '\0' && number > 0 && number < 65536)
            port = static_cast<int>(number);
    }
}

// An entry's destination when it applies to host:port.
bool applies(const std::string& entry, const std::string& host, int port, std::string& destination)
{
    std::size_t at = 0;
    if (entry.rfind(':', 0) != 0) {
        if (entry.size() <= host.size() || strncasecmp(entry.c_str(), host.c_str(), host.size()) != 0 ||
            entry[host.size()] != ':')
            return false;
        at = host.size();
    }
    ++at; // past the colon after the host
    if (at < entry.size() && entry[at] != ':') {
        const auto colon = entry.find(':', at);
        if (colon == std::string::npos || entry.substr(at, colon - at) != std::to_string(port))
            return false;
        at = colon;
    }
    destination = entry.substr(at + 1);
    return true;
}

curl_socket_t openNoSocket(void*, curlsocktype, curl_sockaddr*)
{
    return CURL_SOCKET_BAD;
}

} // namespace

struct DnsWarmup::State
{
    std::vector<Target> targets;
    Resolver resolver;
    std::chrono::seconds refreshAfter;

    std::mutex mutex; // guards everything below, and the use of the cache
    bool stopped = false;
    bool busy = false;
    std::optional<std::chrono::steady_clock::time_point> lastEnd;
};

DnsWarmup::DnsWarmup(const NetworkOptions& network, const std::vector<std::string>& hosts, Resolver resolver,
                     std::chrono::seconds refreshAfter)
    : state_(std::make_shared<State>())
{
    for (const auto& host : hosts) {
        const Target target = connectTarget(host, 443, network.connectTo);
        auto& targets = state_->targets;
        if (!isNumericAddress(target.host) &&
            std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
    }
    state_->resolver = resolver ? std::move(resolver) : systemLookup;
    state_->refreshAfter = refreshAfter;
}

DnsWarmup::~DnsWarmup()
{
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
}

bool DnsWarmup::keepWarm()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->targets.empty() || state_->busy ||
            (state_->lastEnd && std::chrono::steady_clock::now() - *state_->lastEnd < state_->refreshAfter))
            return false;
        state_->busy = true;
    }
    // Detached: a lookup the system's resolver takes long over must never hold up the owner's end.
    try {
        std::thread([state = state_] {
            refresh(*state);
            std::lock_guard lock(state->mutex);
            state->busy = false;
            state->lastEnd = std::chrono::steady_clock::now();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the connections look their names up themselves, as without a warm-up.
        std::lock_guard lock(state_->mutex);
        state_->busy = false;
        return false;
    }
    return true;
}

void DnsWarmup::refresh()
{
    refresh(*state_);
}

void DnsWarmup::refresh(State& state)
{
    std::unique_ptr<curl_slist, HttpClient::SlistDeleter> entries;
    std::string url; // of a host that has its entry: the transfer below must look up nothing itself
    for (const Target& target : state.targets) {
        const std::vector<std::string> addresses = state.resolver(target.host, target.port);
        if (addresses.empty())
            continue;
        if (url.empty())
            url = "https://" + target.host + ":" + std::to_string(target.port) + "/";
        // "+": an entry that expires like one libcurl looked up itself.
        std::string entry = "+" + target.host + ":" + std::to_string(target.port) + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool v6 = addresses[i].find(':') != std::string::npos;
            entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
        }
        entries.reset(curl_slist_append(entries.release(), entry.c_str()));
    }

    std::lock_guard lock(state.mutex);
    if (state.stopped || !entries)
        return;
    // libcurl takes CURLOPT_RESOLVE entries into the cache as a transfer starts;
    // this one then ends at once, refused the socket it would open.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle)
        return;
    CURL* h = handle.get();
    DnsCache::applyTo(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_RESOLVE, entries.get());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openNoSocket);
    curl_easy_perform(h);
}

DnsWarmup::Target DnsWarmup::connectTarget(const std::string& host, int port,
                                           const std::vector<std::string>& connectTo)
{
    // libcurl's rule: the first entry that applies and says where to go is the one.
    std::optional<std::string> toHost;
    std::optional<int> toPort;
    for (const auto& entry : connectTo) {
        std::string destination;
        if (!applies(entry, host, port, destination))
            continue;
        readDestination(destination, toHost, toPort);
        if (toHost || toPort)
            break;
    }
    return {toHost.value_or(host), toPort.value_or(port)};
}

bool DnsWarmup::isNumericAddress(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::vector<std::string> DnsWarmup::systemLookup(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = ipv6Works() ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return {};
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (raw && inet_ntop(a->ai_family, raw, text, sizeof text))
            addresses.emplace_back(text);
    }
    return addresses;
}
