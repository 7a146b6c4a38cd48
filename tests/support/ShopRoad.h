#pragma once

#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "practice/FakeShopLogin.h"
#include "shop/Session.h"
#include "support/FakeClock.h"
#include "support/TestProgramDir.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The road a purchase takes, for tests of the shop's protocol and of the
// workers on it: the fake shop with the parts a test asks for, the fake clock,
// a program directory of the test's own and a session on them, and the steps
// that bring a purchase to the point where a test takes over.
class ShopRoad
{
public:
    // The parts of the shop that answer. A part left out serves nothing, as
    // when a test wants the shop to know no such path.
    enum Part : unsigned
    {
        NoPart = 0,
        Login = 1, // QR code, scan status, ticket validation, the login test page
        Item = 2,  // item page and stock
        Cart = 4,  // cart calls, checkout page, submission, invoice
    };

    struct Options
    {
        unsigned parts = Cart;
        bool loggedIn = true;            // the shop's login cookie in the session's jar
        bool shopDatesFromClock = false; // the shop's Date headers in step with the clock
        bool session = true;             // false: none until openSession, after the test's own set-up
        int timeout = DEFAULT_TIMEOUT;   // the session's bound on each request, in real seconds
    };

    ShopRoad();
    explicit ShopRoad(const Options& options);
    ~ShopRoad();

    ShopRoad(const ShopRoad&) = delete;
    ShopRoad& operator=(const ShopRoad&) = delete;

    // Made first and gone last: the shop's threads may read the clock until the shop is gone.
    FakeClock clock;
    TestProgramDir dir;
    FakeShop shop;

    FakeShopLogin& login();
    FakeShopItem& item();
    FakeShopCart& cart();

    // What a session on this road is given: the program directory, the shop, the clock.
    SessionEnvironment environment();
    // A session of its own in place of the one there was, for a test that
    // changes the environment or fills the program directory first.
    Session& openSession(const SessionEnvironment& environment);
    Session& openSession();
    Session& session();
    const Session& session() const;

    // The steps of a purchase, each taken where the test needs it.
    // The shop's login cookie, and any others, in the session's jar.
    void logIn(const std::vector<std::string>& otherCookies = {});
    // The shop sells FakeShopItem::SKU.
    void offerItem();
    // The session has read the item page; the shop forgets the requests so far.
    void readItem();
    // The cart holds one checked line (vendor 1000, SKU 100, two of it).
    void fillCart();
    // The connections for the stock query, the cart and the checkout are open and idle.
    void openOrderConnections();
    // The program directory as a past run left it: the shop's login cookie in
    // the cookie file, and settings for one purchase of the item.
    void saveLogin();
    void savePurchaseSettings();

    std::vector<ShopRequest> stockQueries() const;
    std::vector<ShopRequest> submissions() const;

private:
    std::optional<FakeShopLogin> login_;
    std::optional<FakeShopItem> item_;
    std::optional<FakeShopCart> cart_;
    int timeout_;
    std::unique_ptr<Session> session_;
};
