#pragma once

#include "Clock.h"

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

    void setNow(const QDateTime& now);
    void advance(double seconds);

    // The seconds of every sleep so far, in order.
    std::vector<double> sleeps() const;
    int sleepCount() const;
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
    std::function<void(int, double)> hook_;
};
