#include "practice/PracticeShop.h"

#include "shop/ProgramDirectory.h"
#include "shop/ShopHosts.h"

#include <QDir>

#include <algorithm>

PracticeShop::PracticeShop() : login_(shop_), item_(shop_), cart_(shop_)
{
    // Each code shown is seen on the phone, then confirmed: scanned about four
    // seconds into the login worker's polling.
    login_.setPollsForEachCode({FakeShopLogin::Poll::notScanned(),
                                FakeShopLogin::Poll::withCode(FakeShopLogin::AWAITING_CONFIRMATION),
                                FakeShopLogin::Poll::confirmed()});
    item_.setItemPage(SKU);
    item_.inStockAfter(OUT_OF_STOCK_QUERIES);
    // Looks the value up at each call, so logins made later count too. The local copy keeps begin
    // and end on the same vector.
    cart_.acceptLogins([this](const std::string& thor) {
        const auto handedOut = login_.logins();
        return std::find(handedOut.begin(), handedOut.end(), thor) != handedOut.end();
    });
    cart_.requireInvoiceSwitch();
}

NetworkOptions PracticeShop::network() const
{
    return shop_.network();
}

QString PracticeShop::programDirectory()
{
    QString path = QDir(ProgramDirectory::userDataDirectory()).filePath(QStringLiteral("practice"));
    ProgramDirectory::makeOwnerOnly(path);
    return path;
}

std::vector<FakeShopCart::Order> PracticeShop::orders() const
{
    return cart_.orders();
}

int PracticeShop::stockQueries() const
{
    return static_cast<int>(shop_.requestsTo(ShopHosts::stock, "/stock").size());
}
