#include "TlsConnection.h"

#include "TcpLiveness.h"
#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Waits until the socket is ready for `events`, the deadline passed or `stop` is set.
Ready waitFor(int fd, short events, std::optional<SteadyClock::time_point> deadline,
              const std::atomic<bool>& stop)
{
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

// OpenSSL writes to the socket with write(2): a peer that has gone raises
// SIGPIPE, which would end the program. Held around every call that may write,
// it keeps that signal from this thread and takes it back if one was raised.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }

    ~PipeSignalBlock()
    {
        if (!wasPending_) {
            const timespec noWait{};
            while (sigtimedwait(&pipe_, nullptr, &noWait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

bool toSocketAddress(const std::string& address, int port, sockaddr_storage& storage, socklen_t& length)
{
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

// A connected non-blocking TCP socket, or -1.
int connectSocket(const std::string& address, int port, SteadyClock::time_point deadline,
                  const std::atomic<bool>& stop)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!toSocketAddress(address, port, storage, length))
        return -1;
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Each request is written whole at once; Nagle would hold back the next one.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TcpLiveness::applyTo(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (waitFor(fd, POLLOUT, deadline, stop) != Ready::Yes ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool handshake(SSL* ssl, int fd, SteadyClock::time_point deadline, const std::atomic<bool>& stop)
{
    while (true) {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
            return SSL_get_verify_result(ssl) == X509_V_OK;
        const int error = SSL_get_error(ssl, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        if (waitFor(fd, events, deadline, stop) != Ready::Yes)
            return false;
    }
}

} // namespace

std::unique_ptr<TlsConnection> TlsConnection::open(const std::string& host,
                                                   const std::vector<std::string>& addresses, int port,
                                                   const TrustStore& trust, std::chrono::milliseconds timeout,
                                                   const std::atomic<bool>& stop)
{
    SSL_CTX* context = trust.clientContext();
    if (!context)
        return nullptr;
    const auto deadline = SteadyClock::now() + timeout;
    PipeSignalBlock noPipeSignal;
    for (const auto& address : addresses) {
        const int fd = connectSocket(address, port, deadline, stop);
        if (fd < 0)
            continue;
        SSL* ssl = SSL_new(context);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
            SSL_set1_host(ssl, host.c_str()) == 1) {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (handshake(ssl, fd, deadline, stop)) {
                ERR_clear_error();
                return std::unique_ptr<TlsConnection>(new TlsConnection(fd, ssl, host));
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }
    // Whatever OpenSSL noted on the way must not show up in a later, unrelated error.
    ERR_clear_error();
    return nullptr;
}

TlsConnection::TlsConnection(int fd, SSL* ssl, std::string host) : fd_(fd), ssl_(ssl), host_(std::move(host))
{
}

TlsConnection::~TlsConnection()
{
    // No close_notify: the shop closes its side on the FIN, and a peer that
    // stopped reading must not hold this up.
    SSL_free(ssl_);
    ::close(fd_);
}

bool TlsConnection::isIdle()
{
    PipeSignalBlock noPipeSignal;
    char byte = 0;
    ERR_clear_error();
    // Reads what arrived while idle: the shop's session tickets, or its closing.
    const int result = SSL_peek(ssl_, &byte, 1);
    const bool idle = result <= 0 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return idle;
}

bool TlsConnection::writeAll(const std::string& bytes, const std::atomic<bool>& aborted)
{
    PipeSignalBlock noPipeSignal;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ERR_clear_error();
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        const int result = SSL_write(ssl_, bytes.data() + written, chunk);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        const short events = error == SSL_ERROR_WANT_WRITE  ? POLLOUT
                             : error == SSL_ERROR_WANT_READ ? POLLIN
                                                            : 0;
        if (events == 0 || waitFor(fd_, events, std::nullopt, aborted) != Ready::Yes) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

std::size_t TlsConnection::readSome(char* buffer, std::size_t size, std::chrono::milliseconds idle,
                                    const std::atomic<bool>& aborted, WaitEnd& end)
{
    PipeSignalBlock noPipeSignal;
    std::optional<SteadyClock::time_point> deadline;
    if (idle.count() > 0)
        deadline = SteadyClock::now() + idle;
    const int wanted = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    while (true) {
        ERR_clear_error();
        const int result = SSL_read(ssl_, buffer, wanted);
        if (result > 0) {
            end = WaitEnd::Data;
            return static_cast<std::size_t>(result);
        }
        const int error = SSL_get_error(ssl_, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        if (events == 0) {
            // A clean close (an end of the stream is one too, as the shop ends
            // bodies without close_notify) or a failure such as a reset.
            end = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)
                      ? WaitEnd::Closed
                      : WaitEnd::Failed;
            ERR_clear_error();
            return 0;
        }
        switch (waitFor(fd_, events, deadline, aborted)) {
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
