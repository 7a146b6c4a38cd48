#include "shop/Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

class SystemClock final : public Clock
{
public:
    SystemClock() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SystemClock() override
    {
        if (wake_ >= 0)
            ::close(wake_);
    }
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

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
        woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return interrupted_.load(); });
    }

    // A timer on the wall clock, set for an absolute time: unlike a count on
    // the monotonic clock, which stands still while the machine is suspended,
    // it fires on waking once the wall clock has passed that time, and it fires
    // at once when someone sets the clock (TFD_TIMER_CANCEL_ON_SET).
    void sleepUntil(std::int64_t epochMilliseconds) override
    {
        if (sleepOnTimer(epochMilliseconds * NS_PER_MS) == TimerEnd::NoTimer)
            Clock::sleepUntil(epochMilliseconds); // the time left as the clock reads now
    }

    // A thread woken by a timer runs a tenth of a millisecond or more after
    // it, on an idle processor: the last millisecond is spent awake instead.
    void sleepUntilExactly(std::int64_t epochMilliseconds) override
    {
        const std::int64_t target = epochMilliseconds * NS_PER_MS;
        switch (sleepOnTimer(target - AWAKE_BEFORE_NS)) {
        case TimerEnd::NoTimer:
            Clock::sleepUntil(epochMilliseconds);
            return;
        case TimerEnd::Woken:
            return;
        case TimerEnd::Reached:
            break;
        }
        // A clock set back under the spin cannot make it long: it ends within
        // twice the time it was meant to take, and the caller looks again.
        const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * AWAKE_BEFORE_NS);
        while (wallNanoseconds() < target && !interrupted_ && std::chrono::steady_clock::now() < spinEnd) {
        }
    }

    void interrupt() override
    {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        woken_.notify_all();
        // Never read back: once interrupted, every later wait on it ends at once.
        const std::uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
            // Only a full counter fails, and that still wakes the waiters.
        }
    }

    bool interrupted() const override { return interrupted_; }

private:
    static constexpr std::int64_t NS_PER_MS = 1000000;
    static constexpr std::int64_t AWAKE_BEFORE_NS = 1000000;

    static std::int64_t wallNanoseconds()
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    enum class TimerEnd
    {
        Reached,
        Woken,   // by an interruption or a change of the clock
        NoTimer, // at once
    };

    // Sleeps on a wall-clock timer until `epochNanoseconds`, an interruption
    // or a change of the clock.
    TimerEnd sleepOnTimer(std::int64_t epochNanoseconds)
    {
        const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(epochNanoseconds / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(epochNanoseconds % 1000000000);
        if (timer < 0 || wake_ < 0 || epochNanoseconds <= 0 ||
            ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
            if (timer >= 0)
                ::close(timer);
            return TimerEnd::NoTimer;
        }
        pollfd waits[2] = {{timer, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        // A clock that was set reads ECANCELED here; an interruption leaves the timer unread.
        std::uint64_t expirations = 0;
        const bool fired = (waits[0].revents & POLLIN) && !(waits[1].revents & POLLIN) &&
                           ::read(timer, &expirations, sizeof expirations) == sizeof expirations;
        ::close(timer);
        return fired ? TimerEnd::Reached : TimerEnd::Woken;
    }

    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::atomic<bool> interrupted_{false};
    int wake_; // an eventfd, readable once interrupted
};

} // namespace

void Clock::sleepUntil(std::int64_t epochMilliseconds)
{
    const std::int64_t left = epochMilliseconds - this->epochMilliseconds();
    if (left > 0)
        sleep(static_cast<double>(left) / 1000.0);
}

std::unique_ptr<Clock> Clock::makeSystem()
{
    return std::make_unique<SystemClock>();
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}
