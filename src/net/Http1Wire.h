#pragma once

#include "net/CurlConnection.h"
#include "net/HttpMessage.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// HTTP/1.1 on a connection of our own, for the requests sent on connections
// opened ahead of time. A request goes out byte for byte as libcurl writes it
// for the same HttpRequest (so the shop sees no difference), and a reply is
// read as libcurl reads it: status line, headers, then a body framed by
// Content-Length, chunks, or the end of the connection.
class Http1Wire
{
public:
    // Whether libcurl would write this request as requestBytes() does: GET or
    // POST, without a body large enough for libcurl to ask for 100-continue.
    static bool canWrite(const HttpRequest& request);

    // Whether the request has a header of that name with a value (which takes
    // the place of libcurl's own, where it has one).
    static bool hasOwnHeader(const HttpRequest& request, const char* name);

    // The request as libcurl sends it; `cookieHeader` is the Cookie header's
    // value, empty for none.
    static std::string requestBytes(const HttpRequest& request, const std::string& cookieHeader);

    struct Result
    {
        enum class Outcome
        {
            Reply,
            // The connection ended before the first byte of a reply: the shop
            // closed it while idle, or as the request arrived.
            NothingReceived,
            // No byte of a reply within `replyWithin`: the path may be dead.
            NoReplyInTime,
            Failed,
            TimedOut,
            Aborted,
            TooLarge,
        };
        Outcome outcome = Outcome::Failed;
        std::string failure; // libcurl's words for the same failure
        HttpReply reply;
        // The cookies the reply sets, as libcurl's engine takes them: those
        // of interim replies too, none of a chunked body's trailers, and none
        // after the last one it counts (CookieRules::countsTowardReplyLimit).
        std::vector<std::string> setCookies;
        bool reusable = false;     // the reply was read whole and the connection stays open
        bool closedByPeer = false; // NothingReceived: the connection ended with the peer's close, not a reset
    };

    // Where a reply's bytes come from: up to `size` of them into `buffer`;
    // none, with the reason, when the wait for them ended otherwise.
    // `cookieHost`: the host the reply comes from, which decides which of its
    // cookies libcurl counts.
    using ByteSource =
        std::function<std::size_t(char* buffer, std::size_t size, CurlConnection::WaitEnd& end)>;
    static Result readReply(const ByteSource& source, std::size_t maxBody,
                            const std::string& cookieHost = std::string());
};
