#include "net/CurlConnection.h"

#include <curl/curl.h>

#include <poll.h>

#include <algorithm>
#include <optional>

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait looks at its stop flag.
constexpr int WAIT_SLICE_MS = 100;

enum class Ready
{
    Yes,
    TimedOut,
    Stopped,
};

// Waits until the socket is ready for `events`, the deadline passed or `stop`
// is set; for up to `awake` of it without sleeping.
Ready waitFor(int fd, short events, std::optional<SteadyClock::time_point> deadline,
              const std::atomic<bool>& stop, std::chrono::milliseconds awake = std::chrono::milliseconds(0))
{
    if (awake.count() > 0) {
        const auto awakeEnd =
            deadline ? std::min(*deadline, SteadyClock::now() + awake) : SteadyClock::now() + awake;
        while (!stop.load() && SteadyClock::now() < awakeEnd) {
            pollfd ready{fd, events, 0};
            const int result = ::poll(&ready, 1, 0);
            if (result > 0 || (result < 0 && errno != EINTR))
                return Ready::Yes;
        }
    }
    while (true) {
        if (stop.load())
            return Ready::Stopped;
        int waitMs = WAIT_SLICE_MS;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
            if (left <= 0)
                return Ready::TimedOut;
            waitMs = static_cast<int>(std::min<long long>(WAIT_SLICE_MS, left));
        }
        pollfd ready{fd, events, 0};
        const int result = ::poll(&ready, 1, waitMs);
        // An error or hang-up counts as ready: the next read or write reports it.
        if (result > 0 || (result < 0 && errno != EINTR))
            return Ready::Yes;
    }
}

int onOpeningProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

} // namespace

void CurlConnection::HandleDeleter::operator()(CURL* handle) const
{
    curl_easy_cleanup(handle);
}

std::unique_ptr<CurlConnection> CurlConnection::open(HandlePtr handle, const std::string& host,
                                                     std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>& stop)
{
    CURL* h = handle.get();
    const std::string url = "https://" + host + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onOpeningProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    if (curl_easy_perform(h) != CURLE_OK)
        return nullptr;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    return std::unique_ptr<CurlConnection>(new CurlConnection(std::move(handle), host));
}

CurlConnection::CurlConnection(HandlePtr handle, std::string host)
    : handle_(std::move(handle)), host_(std::move(host))
{
}

CurlConnection::~CurlConnection()
{
    if (onClose_)
        onClose_();
}

int CurlConnection::socket() const
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
        return -1;
    return socket;
}

bool CurlConnection::isIdle()
{
    // Reads what arrived while idle: the shop's session tickets, or its closing.
    char byte = 0;
    std::size_t count = 0;
    return curl_easy_recv(handle_.get(), &byte, 1, &count) == CURLE_AGAIN;
}

bool CurlConnection::writeAll(const std::string& bytes, SteadyClock::time_point deadline,
                              const std::atomic<bool>& aborted)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        std::size_t count = 0;
        const CURLcode code =
            curl_easy_send(handle_.get(), bytes.data() + written, bytes.size() - written, &count);
        if (code == CURLE_OK) {
            written += count;
            continue;
        }
        if (code != CURLE_AGAIN || waitFor(socket(), POLLOUT, deadline, aborted) != Ready::Yes)
            return false;
    }
    return true;
}

std::size_t CurlConnection::readSome(char* buffer, std::size_t size, std::chrono::milliseconds idle,
                                     std::chrono::milliseconds awake, const std::atomic<bool>& aborted,
                                     WaitEnd& end)
{
    std::optional<SteadyClock::time_point> deadline;
    if (idle.count() > 0)
        deadline = SteadyClock::now() + idle;
    while (true) {
        // TLS may hold bytes already read from the socket: ask before waiting on it.
        std::size_t count = 0;
        const CURLcode code = curl_easy_recv(handle_.get(), buffer, size, &count);
        if (code == CURLE_OK) {
            end = count > 0 ? WaitEnd::Data : WaitEnd::Closed;
            return count;
        }
        if (code != CURLE_AGAIN) {
            end = WaitEnd::Failed;
            return 0;
        }
        switch (waitFor(socket(), POLLIN, deadline, aborted, awake)) {
        case Ready::Yes:
            break;
        case Ready::TimedOut:
            end = WaitEnd::TimedOut;
            return 0;
        case Ready::Stopped:
            end = WaitEnd::Aborted;
            return 0;
        }
    }
}
