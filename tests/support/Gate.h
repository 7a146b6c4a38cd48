#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds a thread at a chosen point until the test lets it go, so that a test
// can act while a worker is inside a request or a sleep.
class Gate
{
public:
    // Called by the held thread: marks it as arrived, then waits to be let go.
    void arriveAndWait()
    {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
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
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};
