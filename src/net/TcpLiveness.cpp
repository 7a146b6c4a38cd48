#include "net/TcpLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

namespace {

bool set(int socket, int level, int option, int value)
{
    return setsockopt(socket, level, option, &value, sizeof value) == 0;
}

} // namespace

bool TcpLiveness::applyTo(int socket)
{
    bool all = set(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    all = set(socket, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS) && all;
    all = set(socket, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS) && all;
    all = set(socket, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES) && all;
    return set(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, USER_TIMEOUT_MS) && all;
}

std::chrono::nanoseconds TcpLiveness::bootTime()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
