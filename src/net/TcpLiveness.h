#pragma once

#include <chrono>

// Keeps a dead path from holding a request: a connection kept open between
// requests is probed while idle, and bytes written into a path that no longer
// carries them fail within seconds instead of the quarter of an hour TCP
// takes by default.
class TcpLiveness
{
public:
    static constexpr int KEEPALIVE_IDLE_SECONDS = 10;
    static constexpr int KEEPALIVE_INTERVAL_SECONDS = 3;
    static constexpr int KEEPALIVE_PROBES = 3;
    static constexpr int USER_TIMEOUT_MS = 5000;

    // Sets keepalive and TCP_USER_TIMEOUT on a TCP socket; false if the kernel refused one.
    static bool applyTo(int socket);

    // Time since boot, counting time asleep: how long a connection sat idle
    // includes a suspend, which a steady clock leaves out.
    static std::chrono::nanoseconds bootTime();
};
