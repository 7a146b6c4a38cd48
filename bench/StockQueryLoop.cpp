// Runs the stock query many times against the fake shop, as a purchase polls
// for hours, and reports the time per query and the heap in use along the way.
// Usage: bench_stock_queries [queries, default 20000]
// For a full heap profile: valgrind --tool=massif bench_stock_queries 20000
#include "practice/FakeShop.h"
#include "practice/FakeShopItem.h"
#include "shop/Session.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

namespace {

double heapInUseKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    const long queries = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    if (queries <= 0) {
        std::fprintf(stderr, "usage: %s [queries]\n", argv[0]);
        return 2;
    }

    FakeShop shop;
    FakeShopItem item(shop);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(1, 34);
    QTemporaryDir dir;
    Session session(SessionEnvironment{dir.path(), shop.network(), nullptr});
    session.fetchItemDetail(FakeShopItem::SKU);

    // The first query opens the connection; every later one reuses it.
    session.getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0");
    shop.clearRequests();

    std::printf("%10s %14s %16s\n", "queries", "heap in use", "mean per query");
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    long lastCount = 0;
    for (long i = 1; i <= queries; ++i) {
        session.getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0");
        if (i % 1000 == 0 || i == queries) {
            shop.clearRequests(); // the fake shop's own record of requests is not the client's memory
            const auto now = std::chrono::steady_clock::now();
            const double micros =
                std::chrono::duration<double, std::micro>(now - last).count() / (i - lastCount);
            std::printf("%10ld %11.1f KiB %13.1f us\n", i, heapInUseKiB(), micros);
            last = now;
            lastCount = i;
        }
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld queries in %.2f s, %.1f us each, %d connection(s) opened\n", queries, total,
                total * 1e6 / queries, shop.connectionCount());
    return 0;
}
