#pragma once

#include "shop/Clock.h"

#include <functional>
#include <mutex>
#include <vector>

// A clock for tests: time stands still until someone sleeps or sets it. Every
// sleep is recorded and moves the clock forward by its length at once.
class FakeClock final : public Clock
{
public:
    // Starts at the given local date and time (default: 2026-12-16 10:00:00.000).
    explicit FakeClock(const QDateTime& start = QDateTime(QDate(2026, 12, 16), QTime(10, 0, 0)));

    QDateTime now() const override;
    std::int64_t epochMilliseconds() const override;
    void sleep(double seconds) override;
    // Recorded as a sleep of the time left (none when the time has come) and
    // among the wake times; the clock then reads that time.
    void sleepUntil(std::int64_t epochMilliseconds) override;

    void setNow(const QDateTime& now);
    void advance(double seconds);

    // The seconds of every sleep so far, in order.
    std::vector<double> sleeps() const;
    int sleepCount() const;
    // The time each sleepUntil was asked to wake at, in order.
    std::vector<QDateTime> wakeTimes() const;
    // Drops the record of the sleeps so far, which a run of many passes would
    // otherwise grow without end; the next sleep's index starts again at 0.
    void forgetSleeps();

    // Called on the sleeping thread after each sleep has moved the clock,
    // with the sleep's index (from 0); lets a test act "during" a sleep.
    void onSleep(std::function<void(int index, double seconds)> hook);

private:
    mutable std::mutex mutex_;
    QDateTime now_;
    std::vector<double> sleeps_;
    std::vector<QDateTime> wakeTimes_;
    std::function<void(int, double)> hook_;
};
