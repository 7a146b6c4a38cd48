#include "support/ShopRoad.h"

#include "net/CookieJar.h"
#include "net/ReadyConnections.h"
#include "shop/ShopHosts.h"

#include <QtTest>

ShopRoad::ShopRoad() : ShopRoad(Options{}) {}

ShopRoad::ShopRoad(const Options& options) : timeout_(options.timeout)
{
    if (options.shopDatesFromClock)
        shop.setClock(&clock);
    if (options.parts & Login)
        login_.emplace(shop);
    if (options.parts & Item)
        item_.emplace(shop);
    if (options.parts & Cart)
        cart_.emplace(shop);
    if (!options.session)
        return;
    openSession();
    if (options.loggedIn)
        logIn();
}

ShopRoad::~ShopRoad() = default;

FakeShopLogin& ShopRoad::login()
{
    if (!login_)
        qFatal("the road was made without the shop's login");
    return *login_;
}

FakeShopItem& ShopRoad::item()
{
    if (!item_)
        qFatal("the road was made without the shop's item pages");
    return *item_;
}

FakeShopCart& ShopRoad::cart()
{
    if (!cart_)
        qFatal("the road was made without the shop's cart");
    return *cart_;
}

SessionEnvironment ShopRoad::environment()
{
    return SessionEnvironment{dir.path(), shop.network(), &clock, timeout_};
}

Session& ShopRoad::openSession(const SessionEnvironment& environment)
{
    session_.reset();
    session_ = std::make_unique<Session>(environment);
    return *session_;
}

Session& ShopRoad::openSession()
{
    return openSession(environment());
}

Session& ShopRoad::session()
{
    if (!session_)
        qFatal("no session opened on the road");
    return *session_;
}

const Session& ShopRoad::session() const
{
    if (!session_)
        qFatal("no session opened on the road");
    return *session_;
}

void ShopRoad::logIn(const std::vector<std::string>& otherCookies)
{
    std::vector<std::string> lines{FakeShopCart::loginCookieLine()};
    lines.insert(lines.end(), otherCookies.begin(), otherCookies.end());
    session().sess->jar().addLines(lines);
}

void ShopRoad::offerItem()
{
    item().setItemPage(FakeShopItem::SKU);
}

void ShopRoad::readItem()
{
    offerItem();
    session().fetchItemDetail(FakeShopItem::SKU);
    shop.clearRequests();
}

void ShopRoad::fillCart()
{
    cart().addLine("1000", "100", "uuid-100", 2);
}

void ShopRoad::openOrderConnections()
{
    session().stockConnections()->openNow();
    session().sess->readyConnections()->openNow();
    QCOMPARE(session().stockConnections()->idleCount(ShopHosts::stock), 1);
    QCOMPARE(session().sess->readyConnections()->idleCount(ShopHosts::api), 1);
    QCOMPARE(session().sess->readyConnections()->idleCount(ShopHosts::trade), 1);
}

void ShopRoad::saveLogin()
{
    dir.write(QStringLiteral("cookies/jd.cookies"),
              QByteArray::fromStdString(CookieJar::serialize({FakeShopCart::loginCookieLine()})));
}

void ShopRoad::savePurchaseSettings()
{
    dir.write(QStringLiteral("config.json"),
              R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 4})");
}

std::vector<ShopRequest> ShopRoad::stockQueries() const
{
    return shop.requestsTo(ShopHosts::stock, "/stock");
}

std::vector<ShopRequest> ShopRoad::submissions() const
{
    return shop.requestsTo(FakeShopCart::TRADE_HOST, FakeShopCart::SUBMIT_PATH);
}
