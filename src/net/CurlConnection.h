#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

typedef void CURL;

// One connection opened by libcurl ahead of the request that will use it: a
// connect-only handle with every option of the program's other handles, so
// that the shop sees the same handshake, the user's proxy and no_proxy apply,
// the address families race and libcurl's host-name rule holds. The request's
// bytes go through curl_easy_send and its reply comes through curl_easy_recv,
// neither of which waits: the waits, their limits and the abort are ours.
// Used by one thread at a time.
class CurlConnection
{
public:
    // How a wait ended without data.
    enum class WaitEnd
    {
        Data,
        Closed, // the peer closed the connection
        Failed, // the connection broke, e.g. was reset
        TimedOut,
        Aborted,
    };

    struct HandleDeleter
    {
        void operator()(CURL* handle) const;
    };
    using HandlePtr = std::unique_ptr<CURL, HandleDeleter>;

    // Connects `handle`, which carries the program's options, to https://host/
    // within `timeout`; null when that failed. `stop` ends an attempt within
    // about a tenth of a second.
    static std::unique_ptr<CurlConnection> open(HandlePtr handle, const std::string& host,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>& stop);
    ~CurlConnection();

    CurlConnection(const CurlConnection&) = delete;
    CurlConnection& operator=(const CurlConnection&) = delete;

    const std::string& host() const { return host_; }
    // Called once as the connection closes, whoever closes it: the one who
    // lent it out learns that it will not come back.
    void onClose(std::function<void()> callback) { onClose_ = std::move(callback); }
    // The TCP socket under the connection (to the proxy, when there is one).
    int socket() const;

    // True while the connection is open and nothing has arrived on it: the
    // peer has not closed it while idle, and no stray bytes wait to be read.
    bool isIdle();

    // False when the connection failed on the way, or the bytes did not all
    // leave before `deadline` (a peer that stopped reading).
    bool writeAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& aborted);

    // Reads what has arrived, waiting for up to `idle` (0: no limit) for the
    // first byte, the first `awake` of it without sleeping. Returns the number
    // of bytes read, 0 with the reason when none.
    std::size_t readSome(char* buffer, std::size_t size, std::chrono::milliseconds idle,
                         std::chrono::milliseconds awake, const std::atomic<bool>& aborted, WaitEnd& end);

private:
    CurlConnection(HandlePtr handle, std::string host);

    HandlePtr handle_;
    std::string host_;
    std::function<void()> onClose_;
};
