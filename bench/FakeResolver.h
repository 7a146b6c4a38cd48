#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A DNS server on 127.0.0.1:53 that answers every name under the shop's
// domains with 127.0.0.1 (and no IPv6 address) one round trip after the query,
// as the user's resolver would from across the network. It keeps a record of
// the queries, so that a benchmark sees which lookups a client made and when.
class FakeResolver
{
public:
    struct Query
    {
        std::chrono::steady_clock::time_point received;
        std::string name;
        int type = 0; // 1 = A, 28 = AAAA
    };

    explicit FakeResolver(std::chrono::microseconds roundTrip);
    ~FakeResolver();

    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    std::vector<Query> queries() const;

private:
    void serve();

    std::chrono::microseconds roundTrip_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
    std::thread thread_;
};
