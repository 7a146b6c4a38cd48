#include "net/TcpProgress.h"

// glibc's <netinet/tcp.h> copy of struct tcp_info stops before the byte
// counters; the kernel's own header has them. The two cannot be mixed: this
// file includes only the kernel's.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace {

// The kernel's TCP states (include/net/tcp_states.h), which no user-space header of the kernel's carries.
constexpr unsigned STATE_CLOSE = 7;
constexpr unsigned STATE_CLOSE_WAIT = 8;
constexpr unsigned STATE_LAST_ACK = 9;

std::optional<tcp_info> infoOf(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    // An older kernel fills less of the struct than this header knows.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    return info;
}

} // namespace

std::optional<std::uint64_t> TcpProgress::bytesAcknowledged(int socket)
{
    const auto info = infoOf(socket);
    if (!info)
        return std::nullopt;
    return info->tcpi_bytes_acked;
}

TcpProgress::Mark TcpProgress::before(int socket)
{
    Mark mark;
    const auto info = infoOf(socket);
    int queued = 0; // written but not yet acknowledged
    if (!info || ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0)
        return mark;
    mark.written = info->tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
    mark.peerClosed = info->tcpi_state == STATE_CLOSE_WAIT || info->tcpi_state == STATE_LAST_ACK ||
                      info->tcpi_state == STATE_CLOSE;
    return mark;
}

bool TcpProgress::neverReachedPeer(int socket, const Mark& mark, bool finishedSince)
{
    const auto acknowledged = bytesAcknowledged(socket);
    return mark.written && acknowledged && *acknowledged <= *mark.written &&
           (mark.peerClosed || finishedSince);
}
