/*
 * Implements the system clock with sleeps that can be cut short. sleep and interrupt share a flag
 * under mutex_, and nothing resets it.
 */
#include "Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }

    std::int64_t epochMilliseconds() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    void sleep(double seconds) override
    {
        if (seconds <= 0)
            return;
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so an interrupted clock returns at once, and a
        // spurious wake-up does not shorten the sleep.
        woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return interrupted_; });
    }

    void interrupt() override
    {
        {
            // Without the lock, a sleeper between its test and its wait could miss the
            // notification.
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        woken_.notify_all();
    }

    bool interrupted() const override
    {
        std::lock_guard lock(mutex_);
        return interrupted_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
};

} // namespace

std::unique_ptr<Clock> Clock::makeSystem()
{
    return std::make_unique<SystemClock>();
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}
