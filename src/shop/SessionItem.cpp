// The item page: category and vendor IDs of a SKU.
#include "shop/Session.h"

#include "shop/HtmlDocument.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

namespace {

// `//div[@class="follow J-follow-shop"]/@data-vid` and
// `//a[@clstag="shangpin|keycount|product|mbNav-3"]/@href`: the class must
// match as a whole, since the shop uses further classes on look-alike elements.
const HtmlDocument::FirstAttribute VENDER_ID{"div", "class", "follow J-follow-shop", "data-vid"};
const HtmlDocument::FirstAttribute CATEGORY_LINK{"a", "clstag", "shangpin|keycount|product|mbNav-3", "href"};

constexpr const char* EMPTY_ID_TEXT = "获取商品信息失败，请检查SKU是否正确";

std::string found(const std::optional<std::string>& value, const std::string& missingText)
{
    if (!value)
        throw ShopError(ShopError::Kind::Shop, missingText);
    return *value;
}

// Removes the occurrences found in the text as given, left to right; pieces
// that only meet once one is gone are not occurrences and stay.
std::string withoutEvery(const std::string& text, const std::string& part)
{
    std::string out;
    std::size_t from = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, from)) {
        out.append(text, from, pos - from);
        from = pos + part.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

ItemDetails Session::getItemDetail(const std::string& skuId)
{
    HttpRequest request;
    request.host = ShopHosts::item;
    // The SKU is typed by the user: encoded, it can only ever name one page.
    request.path = "/" + WireFormat::pathSegment(skuId) + ".html";
    request.headers = headers;
    request.purpose = "读取商品页面";

    // Whatever status comes back, the page body is what tells.
    return readItemPage(performOutside(request));
}

ItemDetails Session::readItemPage(const HttpReply& reply)
{
    // Read as the page is parsed: the whole page's tree, a couple of MiB, is never held.
    const auto answers = HtmlDocument::firstAttributes(reply, {VENDER_ID, CATEGORY_LINK});

    const std::string venderId = found(answers[0], "商品页面中没有店铺信息");
    const std::string categoryLink = found(answers[1], "商品页面中没有分类链接");
    // The link is "//list.jd.com/list.html?cat=…"; what is left is taken as it stands.
    const std::string catId =
        withoutEvery(categoryLink, std::string("//") + ShopHosts::list + "/list.html?cat=");

    if (venderId.empty() || catId.empty())
        throw ShopError(ShopError::Kind::Shop, EMPTY_ID_TEXT);
    return ItemDetails{catId, venderId};
}

void Session::fetchItemDetail(const std::string& skuId)
{
    // A purchase starts here: the order's hosts are looked up while it reads the page and polls.
    orderHosts_.keepWarm();
    ItemDetails details = getItemDetail(skuId);
    std::lock_guard lock(mutex_);
    itemDetails_[skuId] = std::move(details);
}
