#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

struct msghdr;

// When bytes reached this machine's kernel, as opposed to when a thread got
// round to reading them. A relay or a shop on loopback that dated bytes by its
// own read would add its waking to the time it measures or adds, and the
// client would be charged for it; the kernel's receive stamp (SO_TIMESTAMPNS)
// has no such share.
class ArrivalStamp
{
public:
    using Time = std::chrono::steady_clock::time_point;

    // Asks the kernel to stamp what `socket` receives; false if it refused.
    static bool enable(int socket);

    // The stamp a recvmsg() with room for control data returned, on the steady clock.
    static std::optional<Time> of(const msghdr& message);

    // Waits for a byte on `socket` and returns its stamp, leaving it to be read.
    // Empty when the connection ended or the socket has no stamps.
    static std::optional<Time> peek(int socket);

    // Room for the control data of one stamp.
    static constexpr std::size_t CONTROL_SIZE = 64;
};
