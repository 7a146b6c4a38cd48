// The stock query.
#include "Session.h"

#include "ShopError.h"
#include "ShopHosts.h"
#include "WireFormat.h"

namespace {

constexpr const char* EXTRA_PARAM = R"({"originid":"1"})";

bool isNumberAmong(const nlohmann::json& object, const char* key, std::initializer_list<int> accepted)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    for (int value : accepted)
        if (*it == value)
            return true;
    return false;
}

// A reply the service's reader could not take, described and never quoted: a
// busy page of the shop can be hundreds of kilobytes, shown on every pass.
std::string unreadableStockText(const HttpReply& reply, const std::exception& failure)
{
    if (WireFormat::replyKind(reply) != WireFormat::ReplyKind::Json)
        return "库存接口返回了" + WireFormat::describeReply(reply) + "，不是库存数据";
    return "库存接口的回复（HTTP " + std::to_string(reply.status) + "，" +
           WireFormat::sizeText(reply.body.size()) + "）无法读取：" + failure.what();
}

} // namespace

// The verdict of the stock service. Anything but an object under "stock" is a
// reply the program cannot read; inside it, anything unexpected means "not available".
bool Session::readStockReply(const std::string& replyText)
{
    const nlohmann::json reply = WireFormat::parseJson(replyText);
    const auto stock = reply.find("stock");
    if (stock == reply.end() || !stock->is_object())
        throw ShopError(ShopError::Kind::Parse, "回复中没有 stock 对象");
    return isNumberAmong(*stock, "skuState", {1}) && isNumberAmong(*stock, "StockState", {33, 40});
}

bool Session::getItemStock(const std::string& skuId, int num, const std::string& areaId)
{
    const std::optional<ItemDetails> details = itemDetail(skuId);
    if (!details)
        return false;

    HttpRequest request;
    request.host = ShopHosts::stock;
    request.path = "/stock";
    request.query.add("skuId", skuId)
        .add("buyNum", num)
        .add("area", areaId)
        .add("ch", 1)
        .add("_", WireFormat::timestamp(clock_))
        .add("callback", WireFormat::callbackName())
        .add("extraParam", std::string(EXTRA_PARAM))
        .add("cat", details->catId)
        .add("venderId", details->venderId);
    request.headers = {
        {"User-Agent", userAgent},
        {"Referer", WireFormat::httpsUrl(ShopHosts::item, "/" + WireFormat::pathSegment(skuId) + ".html")},
    };
    request.timeoutSeconds = timeout;

    prepareOrderHosts(); // runs while this query waits for its reply, never after it

    HttpReply reply;
    try {
        reply = performOutside(request);
    } catch (const ShopError& e) {
        if (e.kind() == ShopError::Kind::Timeout)
            throw ShopError(ShopError::Kind::Timeout,
                            "查询 " + skuId + " 库存信息超时(" + std::to_string(timeout) + "s)");
        throw ShopError(ShopError::Kind::Network, "查询 " + skuId + " 库存信息发生网络请求异常：" + e.what());
    }

    // The status is not looked at: the service's verdict is in the body, whatever the code.
    try {
        return readStockReply(reply.text());
    } catch (const std::exception& e) {
        throw ShopError(ShopError::Kind::Parse,
                        "查询 " + skuId + " 库存信息发生异常：" + unreadableStockText(reply, e));
    }
}
