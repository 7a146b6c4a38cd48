#pragma once

#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds a thread at a chosen point until the test lets it go, so that a test
// can act while a worker is inside a request or a sleep.
//
// A check that fails returns from the test function at once, gate still shut,
// and what the function leaves behind (a window waiting for its workers, a
// session ending its requests) would wait for a thread that nobody lets go
// any more, until CTest's time-out. So a held thread also goes on its way when
// the running test has failed, when the gate is destroyed, and, should a test
// forget its gate, aborts the test with a message after a limit far below
// that time-out.
class Gate
{
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    ~Gate()
    {
        std::unique_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return held_ == 0; });
    }

    // Called by the held thread: marks it as arrived, then waits to be let go.
    void arriveAndWait()
    {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        ++held_;
        changed_.notify_all();
        const auto limit = std::chrono::steady_clock::now() + HOLD_LIMIT;
        while (!changed_.wait_for(lock, LOOK_AGAIN, [this] { return open_; })) {
            if (testFailed())
                break;
            if (std::chrono::steady_clock::now() > limit)
                qFatal("A gate held a thread for %lld s and was never opened",
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::seconds>(HOLD_LIMIT).count()));
        }
        --held_;
        changed_.notify_all();
    }

    // Called by the test: waits (at most the given time) until a thread is held.
    bool waitForArrival(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return arrived_; });
    }

    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    bool arrived() const
    {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    // How often a held thread asks whether its test has failed: a failed test
    // goes on within this time.
    static constexpr std::chrono::milliseconds LOOK_AGAIN{20};
    // No test holds a thread for this long on purpose, even under a sanitizer.
    static constexpr std::chrono::seconds HOLD_LIMIT{120};

    // QtTest's own flag, written by the test's thread and read here without its
    // lock: a late look only delays the release by one more LOOK_AGAIN.
    static bool testFailed() { return QTest::runningTest() && QTest::currentTestFailed(); }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
    int held_ = 0;
};
