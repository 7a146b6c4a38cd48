// Times the reading of a realistic product page: decoding, the lenient HTML
// parse and the two XPath queries, and the whole getItemDetail over loopback.
// Usage: bench_item_page_parse [rounds, default 200]
#include "net/HttpMessage.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopItem.h"
#include "shop/HtmlDocument.h"
#include "shop/Session.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Gives the mean over the timed rounds, leaving the warm-up call out. `rounds` must be positive,
// since it is the divisor; main checks that.
double microsPerRound(long rounds, const std::function<void()>& round)
{
    round(); // warm up
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i)
        round();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           rounds;
}

void readIds(const HtmlDocument& page)
{
    const auto venderIds = page.select("//div[@class=\"follow J-follow-shop\"]/@data-vid");
    const auto links = page.select("//a[@clstag=\"shangpin|keycount|product|mbNav-3\"]/@href");
    // Stops the benchmark if either query finds nothing, so that a failed parse is not reported as
    // a fast one.
    if (venderIds.empty() || links.empty())
        std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    // strtol gives 0 for text that is no number, so such an argument ends here as well.
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }

    HttpReply reply;
    reply.body = FakeShopItem::productPageBytes();
    reply.contentType = "text/html; charset=gbk";
    std::printf("product page: %zu bytes of GBK\n", reply.body.size());

    const double decode = microsPerRound(rounds, [&] { (void)reply.text(); });
    const double asRead = microsPerRound(rounds, [&] {
        // The text is already decoded, so the parser is told UTF-8 and not the charset of the
        // reply. Subtracting the decode figure from this one leaves roughly the parse and the
        // queries.
        const HtmlDocument page(reply.text(), "utf-8");
        readIds(page);
    });
    const double libxmlGbk = microsPerRound(rounds, [&] {
        // Passes the undecoded bytes with their charset name, to compare the parser's own decoding
        // with the two-step way above.
        const HtmlDocument page(reply.body, "gbk");
        readIds(page);
    });

    FakeShop shop;
    FakeShopItem item(shop);
    item.setItemPage(FakeShopItem::SKU);
    QTemporaryDir dir;
    Session session(SessionEnvironment{dir.path(), shop.network(), nullptr});
    // All rounds use one session, so whatever it keeps from the warm-up call is already there when
    // timing starts.
    const double whole = microsPerRound(rounds, [&] { (void)session.getItemDetail(FakeShopItem::SKU); });

    std::printf("decode GBK to UTF-8:                     %8.0f us\n", decode);
    std::printf("decode + parse + both XPaths (as read):  %8.0f us\n", asRead);
    std::printf("libxml2 decoding GBK + parse + XPaths:   %8.0f us\n", libxmlGbk);
    std::printf("getItemDetail over loopback TLS:         %8.0f us\n", whole);
    return 0;
}
