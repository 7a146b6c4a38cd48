#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class TrustStore;
typedef struct ssl_st SSL;

// One TLS connection to a shop host, opened before the request that will use
// it. The same trust as libcurl's connections: the session's roots, the peer's
// certificate checked against the host name. Blocking, with limits, and used by
// one thread at a time.
class TlsConnection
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

    // Tries each address in turn (numeric, on `port`) and makes the TLS
    // handshake for `host` within `timeout`; null when none worked. `stop`
    // ends an attempt within a tenth of a second.
    static std::unique_ptr<TlsConnection> open(const std::string& host,
                                               const std::vector<std::string>& addresses, int port,
                                               const TrustStore& trust, std::chrono::milliseconds timeout,
                                               const std::atomic<bool>& stop);
    ~TlsConnection();

    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    const std::string& host() const { return host_; }
    int socket() const { return fd_; }

    // True while the connection is open and nothing has arrived on it: the
    // peer has not closed it while idle, and no stray bytes wait to be read.
    bool isIdle();

    // False when the connection failed on the way.
    bool writeAll(const std::string& bytes, const std::atomic<bool>& aborted);

    // Reads what has arrived, waiting for up to `idle` (0: no limit) for the
    // first byte. Returns the number of bytes read, 0 with the reason when none.
    std::size_t readSome(char* buffer, std::size_t size, std::chrono::milliseconds idle,
                         const std::atomic<bool>& aborted, WaitEnd& end);

private:
    TlsConnection(int fd, SSL* ssl, std::string host);

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string host_;
};
