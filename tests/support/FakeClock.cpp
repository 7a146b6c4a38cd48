#include "support/FakeClock.h"

#include <algorithm>

FakeClock::FakeClock(const QDateTime& start) : now_(start) {}

QDateTime FakeClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

std::int64_t FakeClock::epochMilliseconds() const
{
    std::lock_guard lock(mutex_);
    return now_.toMSecsSinceEpoch();
}

void FakeClock::sleep(double seconds)
{
    std::function<void(int, double)> hook;
    int index = 0;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(seconds);
        index = static_cast<int>(sleeps_.size()) - 1;
        // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 s gives 2.1, so 2
        // ms.
        now_ = now_.addMSecs(static_cast<qint64>(seconds * 1000.0 + 0.5));
        // Copied to be called after the lock is released: a hook that calls now() or advance()
        // would otherwise deadlock.
        hook = hook_;
    }
    if (hook)
        hook(index, seconds);
}

void FakeClock::sleepUntil(std::int64_t epochMilliseconds)
{
    std::function<void(int, double)> hook;
    int index = 0;
    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        const QDateTime wake = QDateTime::fromMSecsSinceEpoch(epochMilliseconds);
        wakeTimes_.push_back(wake);
        seconds = std::max<qint64>(0, now_.msecsTo(wake)) / 1000.0;
        sleeps_.push_back(seconds);
        index = static_cast<int>(sleeps_.size()) - 1;
        if (wake > now_)
            now_ = wake;
        hook = hook_;
    }
    if (hook)
        hook(index, seconds);
}

void FakeClock::setNow(const QDateTime& now)
{
    std::lock_guard lock(mutex_);
    now_ = now;
}

void FakeClock::advance(double seconds)
{
    std::lock_guard lock(mutex_);
    now_ = now_.addMSecs(static_cast<qint64>(seconds * 1000.0 + 0.5));
}

std::vector<double> FakeClock::sleeps() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::vector<QDateTime> FakeClock::wakeTimes() const
{
    std::lock_guard lock(mutex_);
    return wakeTimes_;
}

int FakeClock::sleepCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(sleeps_.size());
}

void FakeClock::forgetSleeps()
{
    std::lock_guard lock(mutex_);
    sleeps_.clear();
    wakeTimes_.clear();
}

void FakeClock::onSleep(std::function<void(int, double)> hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}
