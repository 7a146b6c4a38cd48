#pragma once

#include "CookieJar.h"
#include "HttpClient.h"

// The HTTP session with the shop: one cookie jar, and open connections kept
// for reuse, for every request made in the session.
class HttpSession
{
public:
    explicit HttpSession(const NetworkOptions& network) : client_(network, &jar_) {}

    HttpReply perform(const HttpRequest& request) { return client_.perform(request); }
    void abort() { client_.abort(); }

    CookieJar& jar() { return jar_; }
    const CookieJar& jar() const { return jar_; }

private:
    CookieJar jar_;
    HttpClient client_;
};
