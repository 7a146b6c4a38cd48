#pragma once

// The shop's host names, one per role.
namespace ShopHosts {
inline constexpr const char* passport = "passport.jd.com";
inline constexpr const char* qr = "qr.m.jd.com";
inline constexpr const char* order = "order.jd.com";
inline constexpr const char* item = "item.jd.com";
inline constexpr const char* list = "list.jd.com";
inline constexpr const char* stock = "c0.3.cn";
inline constexpr const char* api = "api.m.jd.com";
inline constexpr const char* cart = "cart.jd.com";
inline constexpr const char* trade = "trade.jd.com";
} // namespace ShopHosts
