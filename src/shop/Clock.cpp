#include "Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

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
        woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return interrupted_; });
    }

    // A timer on the wall clock, set for an absolute time: unlike a count on
    // the monotonic clock, which stands still while the machine is suspended,
    // it fires on waking once the wall clock has passed that time, and it fires
    // at once when someone sets the clock (TFD_TIMER_CANCEL_ON_SET).
    void sleepUntil(std::int64_t epochMilliseconds) override
    {
        const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(epochMilliseconds / 1000);
        when.it_value.tv_nsec = static_cast<long>(epochMilliseconds % 1000) * 1000000L;
        if (timer < 0 || wake_ < 0 || epochMilliseconds <= 0 ||
            ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
            // No timer to be had: the time left as the clock reads now.
            if (timer >= 0)
                ::close(timer);
            Clock::sleepUntil(epochMilliseconds);
            return;
        }
        pollfd waits[2] = {{timer, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        ::close(timer);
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

    bool interrupted() const override
    {
        std::lock_guard lock(mutex_);
        return interrupted_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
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
