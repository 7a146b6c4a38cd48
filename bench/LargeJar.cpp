// A session whose jar holds many cookies, as a broken or hostile shop can make
// it hold: the time of one cart request while every reply sets a cookie more,
// through libcurl and on a connection kept open.
// Usage: bench_large_jar [cookies, default 20000] [requests, default 20]
#include "net/ReadyConnections.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "shop/Session.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> manyCookies(long count)
{
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
        lines.push_back(".jd.com\tTRUE\t/\tFALSE\t0\tfiller" + std::to_string(i) + "\tv" + std::to_string(i));
    return lines;
}

double msPerRequest(Session& session, long requests)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < requests; ++i)
        session.uncheckCartAll();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(requests);
}

} // namespace

int main(int argc, char** argv)
{
    const long cookies = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const long requests = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20;
    if (cookies < 0 || requests <= 0) {
        std::fprintf(stderr, "usage: %s [cookies] [requests]\n", argv[0]);
        return 2;
    }
    FakeShop shop;
    FakeShopCart cart(shop);
    long served = 0;
    // Every reply sets one cookie more: the jar changes with each request.
    shop.route("POST", FakeShopCart::API_HOST, "/api", [&served](const ShopRequest&) {
        return ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":null}})")
            .setCookie("turn" + std::to_string(++served) + "=1; Domain=.jd.com; Path=/");
    });
    QTemporaryDir dir;
    Session session(SessionEnvironment{dir.path(), shop.network(), nullptr});
    session.sess->jar().addLines({FakeShopCart::loginCookieLine()});
    session.sess->jar().addLines(manyCookies(cookies));

    std::printf("%ld cookies in the jar, %ld requests each way\n", cookies, requests);
    session.uncheckCartAll(); // the connection libcurl keeps
    std::printf("through libcurl:      %9.2f ms a request\n", msPerRequest(session, requests));
    session.sess->readyConnections()->openNow();
    std::printf("on a ready connection: %8.2f ms a request\n", msPerRequest(session, requests));
    std::printf("%zu cookies in the jar at the end\n", session.sess->jar().size());
    return 0;
}
