#pragma once

#include "net/CookieJar.h"
#include "net/HttpClient.h"

// The HTTP session with the shop: one cookie jar, and open connections kept
// for reuse, for every request made in the session. Connections to
// `readyHosts` are opened ahead of their requests (HttpClient::keepReady).
class HttpSession
{
public:
    explicit HttpSession(const NetworkOptions& network, const std::vector<std::string>& readyHosts = {},
                         std::chrono::seconds openTimeout = std::chrono::seconds(10))
        : client_(network, &jar_, readyHosts, openTimeout)
    {
    }

    HttpReply perform(const HttpRequest& request) { return client_.perform(request); }
    void abort() { client_.abort(); }
    void keepReady() { client_.keepReady(); }
    void closeIdleConnections() { client_.closeIdleConnections(); }
    ReadyConnections* readyConnections() { return client_.readyConnections(); }

    CookieJar& jar() { return jar_; }
    const CookieJar& jar() const { return jar_; }

private:
    CookieJar jar_;
    HttpClient client_;
};
