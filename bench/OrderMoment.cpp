// Times the moment that matters: from the stock reply that finds the item in
// stock to the reply of the order submission, against the fake shop on
// loopback, and counts the connections opened on the way.
// Usage: bench_order_moment [rounds, default 200] [further cookies in the jar, default 30]
#include "FakeShop.h"
#include "FakeShopCart.h"
#include "FakeShopItem.h"
#include "Session.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct Moment
{
    double stock = 0, cart = 0, order = 0;
    int connections = 0;
    std::size_t requests = 0;
};

Moment placeOneOrder(FakeShop& shop, Session& session)
{
    const int connectionsBefore = shop.connectionCount();
    const std::size_t requestsBefore = shop.requests().size();
    Moment moment;
    const auto start = Clock::now();
    if (!session.getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0"))
        std::abort();
    const auto inStock = Clock::now();
    if (!session.prepareCart(FakeShopItem::SKU, 1, "1_72_2799_0"))
        std::abort();
    const auto prepared = Clock::now();
    if (!session.submitOrderWitchTry(1, 0))
        std::abort();
    const auto placed = Clock::now();
    moment.stock = micros(start, inStock);
    moment.cart = micros(inStock, prepared);
    moment.order = micros(prepared, placed);
    moment.connections = shop.connectionCount() - connectionsBefore;
    moment.requests = shop.requests().size() - requestsBefore;
    return moment;
}

void print(const char* what, const Moment& m)
{
    std::printf(
        "%-24s stock %7.0f us | cart %7.0f us | checkout+order %7.0f us | %zu requests, %d new connections\n",
        what, m.stock, m.cart, m.order, m.requests, m.connections);
}

} // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    FakeShop shop;
    FakeShopItem item(shop);
    FakeShopCart cart(shop);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(1, 33);
    QTemporaryDir dir;
    Session session(SessionEnvironment{dir.path(), shop.network(), nullptr});
    // A jar the size of a real login's: the login cookie and some thirty others.
    const long cookies = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30;
    std::vector<std::string> jar{FakeShopCart::loginCookieLine()};
    for (long i = 0; i < cookies; ++i)
        jar.push_back(".jd.com\tTRUE\t/\tFALSE\t2000000000\tcookie" + std::to_string(i) + "\tvalue-" +
                      std::string(40, 'x'));
    session.sess->jar().addLines(jar);
    session.fetchItemDetail(FakeShopItem::SKU);

    print("first order of a run", placeOneOrder(shop, session));
    Moment total;
    for (long i = 0; i < rounds; ++i) {
        const Moment m = placeOneOrder(shop, session);
        total.stock += m.stock;
        total.cart += m.cart;
        total.order += m.order;
        total.connections += m.connections;
        total.requests += m.requests;
    }
    total.stock /= rounds;
    total.cart /= rounds;
    total.order /= rounds;
    total.requests /= rounds;
    print("later orders (mean)", total);
    return 0;
}
