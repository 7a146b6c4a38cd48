// The stock query.
#include "shop/Session.h"

#include "shop/Clock.h"
#include "shop/ShopClockOffset.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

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

constexpr long TOO_MANY_REQUESTS = 429;
// A delta longer than any wait the program would honour reads as this much:
// the caller caps it anyway, and no digit string overflows on the way.
constexpr long long LONGEST_DELTA_SECONDS = 24 * 3600;

std::optional<std::string> headerValue(const HttpReply& reply, const char* name)
{
    for (const auto& [key, value] : reply.headers)
        if (::strcasecmp(key.c_str(), name) == 0)
            return value;
    return std::nullopt;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::chrono::seconds> deltaSeconds(const std::string& text)
{
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    long long seconds = 0;
    for (const char digit : text) {
        seconds = seconds * 10 + (digit - '0');
        if (seconds > LONGEST_DELTA_SECONDS)
            return std::chrono::seconds(LONGEST_DELTA_SECONDS);
    }
    return std::chrono::seconds(seconds);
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

std::optional<std::chrono::seconds> Session::readRetryAfter(const HttpReply& reply, std::int64_t nowMs)
{
    const auto header = headerValue(reply, "Retry-After");
    if (!header)
        return std::nullopt;
    const std::string value = trimmed(*header);
    if (const auto delta = deltaSeconds(value))
        return delta;
    const auto until = ShopClockOffset::parseHttpDate(value);
    if (!until)
        return std::nullopt;
    // Against the shop's own clock where the reply tells it: a local clock
    // that is off would otherwise stretch or cut the wait.
    std::int64_t now = nowMs / 1000;
    if (const auto date = headerValue(reply, "Date"))
        if (const auto stamped = ShopClockOffset::parseHttpDate(*date))
            now = *stamped;
    return std::chrono::seconds(std::clamp<std::int64_t>(*until - now, 0, LONGEST_DELTA_SECONDS));
}

bool Session::getItemStock(const std::string& skuId, int num, const std::string& areaId, StockPace* pace)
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

    // Known before the body is read, which a throttled reply may not let be.
    if (pace) {
        pace->tooManyRequests = reply.status == TOO_MANY_REQUESTS;
        pace->retryAfter = readRetryAfter(reply, clock_.epochMilliseconds());
    }

    // The status is not looked at: the service's verdict is in the body, whatever the code.
    try {
        return readStockReply(reply.text());
    } catch (const std::exception& e) {
        throw ShopError(ShopError::Kind::Parse,
                        "查询 " + skuId + " 库存信息发生异常：" + unreadableStockText(reply, e));
    }
}
