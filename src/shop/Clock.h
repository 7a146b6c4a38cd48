#pragma once

#include <QDateTime>
#include <cstdint>
#include <memory>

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
    // Blocks the calling thread until the wall clock reads the given time
    // (milliseconds since the Unix epoch). The system's clock also returns
    // early when the wall clock is set, so that the caller looks again. This
    // default sleeps for the time left as the clock reads now.
    virtual void sleepUntil(std::int64_t epochMilliseconds);
    // As sleepUntil, but the system's clock returns within microseconds of the
    // time instead of the tenth of a millisecond or more a sleeping thread
    // takes to run again: it spends the last millisecond awake. For a moment
    // that counts, such as the start time. This default is sleepUntil.
    virtual void sleepUntilExactly(std::int64_t epochMilliseconds) { sleepUntil(epochMilliseconds); }

    // For shutting down: wakes every sleeper, and every later sleep returns at once.
    virtual void interrupt() {}
    virtual bool interrupted() const { return false; }

    // The system's clock, one per caller, so that interrupting one leaves the others alone.
    static std::unique_ptr<Clock> makeSystem();
    // A shared system clock for code that never needs interrupting.
    static Clock& system();
};
