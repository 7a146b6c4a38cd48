#pragma once

#include "net/NetworkOptions.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "practice/FakeShopLogin.h"

#include <QString>

#include <vector>

// The practice program's shop: the whole road the real shop plays, from the QR
// login to a placed order, served on loopback under the shop's host names with
// a certificate from an authority made at start-up. Its pace follows the
// client's polls (the QR code counts as scanned at the third poll, the item
// comes into stock at the fourth query), so the client's clock sets it.
class PracticeShop
{
public:
    // The item and delivery area the practice form starts with.
    static constexpr const char* SKU = FakeShopItem::SKU;
    static constexpr const char* AREA = "1_72_2799_0";
    // Stock queries told "无货" before the item comes into stock.
    static constexpr int OUT_OF_STOCK_QUERIES = 3;

    // Throws std::runtime_error when the shop cannot start (no certificate, no
    // loopback port).
    PracticeShop();

    PracticeShop(const PracticeShop&) = delete;
    PracticeShop& operator=(const PracticeShop&) = delete;

    // What a Session needs to reach this shop and trust it, and only it.
    NetworkOptions network() const;

    // The directory practice runs keep their files in, apart from the real
    // program's: "practice" in the per-user data directory, made owner-only.
    static QString programDirectory();

    std::vector<FakeShopCart::Order> orders() const;
    int stockQueries() const;

private:
    FakeShop shop_;
    FakeShopLogin login_;
    FakeShopItem item_;
    FakeShopCart cart_;
};
