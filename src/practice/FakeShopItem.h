#pragma once

#include "practice/FakeShop.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// What varies between the product pages that tests need.
struct FakeItemPage
{
    // One follow-shop element per entry, in document order; empty: none.
    std::vector<std::string> venderIds{"1000004123"};
    // The href of the category link in the breadcrumb; none: no such link.
    std::optional<std::string> categoryLink = std::string("//list.jd.com/list.html?cat=9987,653,655");
    // Bytes that do not decode in the page's charset, in the product name in the
    // <title>, ahead of both elements, as when a name holds a character the charset lacks.
    bool undecodableBytes = false;
};

// The shop's product pages (item host) and its stock service (stock host),
// installed on a FakeShop. Pages come as the shop sends them: a large GBK
// document with its charset declared; stock replies as JSONP in GBK. Both set
// cookies, as the shop does, so tests can see that none are kept.
class FakeShopItem
{
public:
    static constexpr const char* SKU = "100012043978";
    static constexpr const char* VENDER_ID = "1000004123";
    static constexpr const char* CAT_ID = "9987,653,655";
    static constexpr const char* CATEGORY_LINK = "//list.jd.com/list.html?cat=9987,653,655";

    using Page = FakeItemPage;

    enum class Encoding
    {
        GbkDeclared, // GBK, the charset in Content-Type and in <meta>: the shop's usual
        GbkMetaOnly, // GBK, Content-Type without a charset: only <meta> tells
        Utf8,        // UTF-8, declared in both
    };

    // The product page as UTF-8 text, tens of KB, with decoys around the
    // elements that matter: a follow-shop element with a further class, one in
    // a script template, breadcrumb links of other levels.
    static std::string productPage(const Page& page = {}, const std::string& charset = "gbk");
    // The product page bytes exactly as served in the given encoding.
    static std::string productPageBytes(const Page& page = {}, Encoding encoding = Encoding::GbkDeclared);

    static std::string toGbk(const std::string& utf8);

    explicit FakeShopItem(FakeShop& shop);

    // Serves the page at "/{sku}.html"; `sku` as it arrives in the path (encoded, if it had to be).
    void setItemPage(const std::string& sku, const Page& page = {}, Encoding encoding = Encoding::GbkDeclared,
                     int status = 200);
    // Serves any reply there instead.
    void setItemReply(const std::string& sku, const ShopResponse& response);

    // The stock service answers with these members in its "stock" object; none
    // leaves the member out. Served with the given HTTP status.
    void setStock(std::optional<nlohmann::json> skuState, std::optional<nlohmann::json> stockState,
                  int status = 200);
    // The next `queries` queries are told the item cannot be delivered (StockState 34); the
    // ones after them get the answer set above, as when stock arrives during the polling.
    void inStockAfter(int queries);
    // Answers this text (UTF-8, served in GBK) instead, for replies the program cannot read.
    void setStockBody(const std::string& body, int status = 200);
    // How a stock service that limits its callers answers one query: with
    // this status (429: "too many requests") and, when given, a Retry-After
    // header. A 200 still carries the stock members set above.
    struct Throttle
    {
        int status = 429;
        std::optional<std::string> retryAfter;
    };
    // The next queries get these answers, one each, in order; the ones after
    // them the answer set above.
    void throttleStock(std::vector<Throttle> answers);
    // Accepts the request, then sends nothing until the shop shuts down.
    void stallStock();
    // Closes the connection without an answer.
    void hangUpStock();

    // The whole stock reply for a callback name and the two members, as UTF-8 text.
    static std::string stockReply(const std::string& callback, const std::optional<nlohmann::json>& skuState,
                                  const std::optional<nlohmann::json>& stockState);

private:
    struct State;
    static ShopResponse throttledReply(State& state, const Throttle& throttle, const ShopRequest& request);
    FakeShop& shop_;
    std::shared_ptr<State> state_;
};
