#pragma once

#include <QDateTime>
#include <cstdint>

// Where the shop client and the workers read the time and sleep. The program
// uses the system's; tests put a clock of their own in its place.
class Clock
{
public:
    virtual ~Clock() = default;

    // Local wall-clock date and time, with milliseconds.
    virtual QDateTime now() const = 0;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t epochMilliseconds() const = 0;
    // Blocks the calling thread for the given number of seconds.
    virtual void sleep(double seconds) = 0;

    static Clock& system();
};
