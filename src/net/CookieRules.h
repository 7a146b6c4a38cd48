#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// libcurl 7.88's cookie rules, without a libcurl transfer: what it sends and
// what it keeps, byte for byte, for a transport of our own that must put on the
// wire exactly what libcurl would. Jars are libcurl's Netscape lines (as
// CURLINFO_COOKIELIST dumps them) in the order they were seeded into its
// engine, which is also the order libcurl counts as oldest to newest.
//
// Hosts are names (not IP addresses), and requests are always HTTPS. libcurl
// asks libpsl whether a Domain attribute is a public suffix; this takes the
// host's last label for its public suffix, which holds for every shop host but
// not under suffixes such as "com.cn" (there it accepts what libcurl rejects).
class CookieRules
{
public:
    // What libcurl writes ahead of the Cookie header: its cut-off for the
    // Cookie line counts those bytes too.
    struct RequestHead
    {
        std::string method = "GET";
        // The request sends its own Accept header, so libcurl's "Accept: */*"
        // does not come first (the request's own headers follow the cookies).
        bool ownAccept = false;
    };

    // The Cookie header value (without "Cookie: " and the line end) that
    // libcurl sends on a request to https://<host><target> (target: the path
    // with an optional "?query", as on the request line); empty when it sends
    // no Cookie header.
    //
    // One case differs on purpose: when the first cookie alone would pass the
    // cut-off, libcurl writes "Cookie: " and never ends the request head (the
    // request hangs until a time-out); this gives no Cookie header instead.
    static std::string cookieHeader(const std::vector<std::string>& jarLines, const std::string& host,
                                    const std::string& target, std::time_t now, const RequestHead& head);
    // A jar's lines read once, for the requests made while the jar stays as it
    // is: reading 30 lines costs more than choosing among them.
    class Jar;
    static std::shared_ptr<const Jar> readJar(const std::vector<std::string>& jarLines);
    // The Cookie header, as above, from a jar read before.
    static std::string cookieHeader(const Jar& jar, const std::string& host, const std::string& target,
                                    std::time_t now, const RequestHead& head);
    // The same for a GET that sends no Accept header of its own.
    static std::string cookieHeader(const std::vector<std::string>& jarLines, const std::string& host,
                                    const std::string& target, std::time_t now);

    // The jar after one Set-Cookie header value (what follows "Set-Cookie:"
    // and its space, without the line end) in a reply to
    // https://<host><target>. Lines keep their places; a replaced cookie keeps
    // its place (libcurl keeps its creation time); a new one comes last.
    // Cookies expired at `now` are gone, the new one included: libcurl drops
    // them all when it stores a cookie.
    // libcurl takes at most this many cookies from one reply, its interim
    // replies included (lib/cookie.h): those after are left as they come.
    static constexpr std::size_t MAX_SET_COOKIE_AMOUNT = 50;
    // Whether libcurl counts this Set-Cookie value against that limit in a
    // reply from `host`: it counts each cookie it read whole with a name, one
    // it then refuses included (a prefix rule, a public suffix), but not one
    // whose line, name, value, octets or Domain it refused while reading.
    static bool countsTowardReplyLimit(const std::string& setCookieValue, const std::string& host);

    static std::vector<std::string> applySetCookie(const std::vector<std::string>& jarLines,
                                                   const std::string& setCookieValue, const std::string& host,
                                                   const std::string& target, std::time_t now);
};
