#pragma once

#include "net/NetworkOptions.h"
#include "practice/FakeShop.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The push services on loopback, under their real host names (and a few
// servers of a user's own), with real TLS: a client reaches it through
// network() and trusts the tests' CA, as the shop's fake is reached. Each
// service answers as it documents, once a test has said where it listens.
class FakePushService
{
public:
    // Every name its certificate gives.
    static const std::vector<std::string>& hosts();
    // The servers of a user's own it also answers for.
    static constexpr const char* BARK_SERVER = "bark.example.net";
    static constexpr const char* NTFY_SERVER = "ntfy.example.net";
    static constexpr const char* WEBHOOK_HOST = "hooks.example.net";

    FakePushService();

    NetworkOptions network() const { return server_.network(); }

    // POSTs to `host` and `path` get `reply`, unless a failure or a stall is due.
    void serve(const std::string& host, const std::string& path, const ShopResponse& reply);
    // The next `count` pushes, to any route, get `reply` instead.
    void failNext(int count, const ShopResponse& reply);
    // From now on every push is read and never answered, as by a service that hangs.
    void stall();

    std::vector<ShopRequest> requests() const { return server_.requests(); }

private:
    ShopResponse answer(const ShopResponse& reply);

    FakeShop server_;
    mutable std::mutex mutex_;
    std::deque<ShopResponse> failures_;
    bool stalled_ = false;
};
