#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>

class Clock;

// Holds the calling thread until a local start time has come.
class Timer
{
public:
    // `buyTime` in the form "yyyy-MM-dd HH:mm:ss". Throws std::invalid_argument
    // for a text that is not a valid date and time of that form.
    explicit Timer(const QString& buyTime, double sleepInterval = 0.5);
    Timer(const QString& buyTime, double sleepInterval, Clock& clock);

    // Returns once the local clock reads at or after the start time: it looks
    // at least every `sleepInterval` seconds, and its last sleep ends at the
    // start time. Returns early only when the clock is interrupted.
    void start();

    // Has `prepare` called at each look from `ahead` before the start time on,
    // and never at or after it: for what the purchase wants ready when it
    // starts (names looked up, connections open), none of it a request.
    void prepareAhead(std::chrono::seconds ahead, std::function<void()> prepare);

    // Has `watch` called at each look before the start time, with the time
    // left, before the timer sleeps: for what the purchase does while it
    // waits. A watch may take time (a request); the timer looks again after it.
    void watchWhileWaiting(std::function<void(std::chrono::milliseconds left)> watch);

    // Whether the start time is at most `ahead` away, or has passed.
    bool startsWithin(std::chrono::seconds ahead) const;

    // How long before the start time a purchase gets ready. Not a multiple of
    // the 30 s after which a connection kept open is replaced, so that none
    // reaches that age, and is replaced, just at the start time.
    static constexpr std::chrono::seconds PREPARE_AHEAD{50};

    QDateTime buy_time;
    double sleepInterval;

private:
    Clock& clock_;
    std::chrono::milliseconds prepareAhead_{0};
    std::function<void()> prepare_;
    std::function<void(std::chrono::milliseconds)> watch_;
};
