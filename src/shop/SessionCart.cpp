// Cart preparation: uncheck every line, then add the item or set its count.
#include "shop/Session.h"

#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

#include <cstdint>
#include <vector>

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* CART_APP_ID = "JDC_mall_cart";
constexpr long long CART_LOGIN_TYPE = 3;
constexpr const char* REPLY_NOT_OBJECT = "购物车回复不是 JSON 对象";
constexpr const char* ITEM_NOT_OBJECT = "购物车回复中 item 不是对象";

// Builds a JSON value as nlohmann's own parser does, except that an integer too
// large for 64 bits keeps its exact digits instead of becoming a rounded double:
// the shop's item IDs are compared digit for digit with the typed SKU, and two
// long IDs that differ in the last digit must not look alike. Such an integer is
// held as a binary value, which JSON text itself can never produce.
class ExactIntegerBuilder
{
public:
    explicit ExactIntegerBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const std::string& text)
    {
        if (text.find_first_of(".eE") == std::string::npos)
            return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
        return put(value);
    }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t)
    {
        stack_.push_back(place(Json::object()));
        return true;
    }
    bool key(std::string& name)
    {
        member_ = &(*stack_.back())[name];
        return true;
    }
    bool end_object()
    {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        stack_.push_back(place(Json::array()));
        return true;
    }
    bool end_array()
    {
        stack_.pop_back();
        return true;
    }

    // Named by place and kind, never by the bytes read: the shop may echo a cookie.
    bool parse_error(std::size_t position, const std::string&, const Json::exception& error)
    {
        throw ShopError(ShopError::Kind::Parse,
                        "购物车回复不是有效的 JSON: " + WireFormat::jsonFault(error, position));
    }

private:
    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }

    Json* place(Json value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
            return &stack_.back()->back();
        }
        *member_ = std::move(value);
        return member_;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
};

Json parseCartReply(const HttpReply& reply)
{
    // A page in the reply's place is told for what it is, whatever a reader would trip on in it.
    if (const auto kind = WireFormat::replyKind(reply); kind != WireFormat::ReplyKind::Json)
        throw ShopError(ShopError::Kind::Parse,
                        "购物车回复不是有效的 JSON：京东返回了" + WireFormat::describeReply(reply));
    Json value;
    ExactIntegerBuilder builder(value);
    Json::sax_parse(reply.text(), &builder);
    return value;
}

// `notObject` is the failure's text for an `object` that is not one.
const Json& member(const Json& object, const char* notObject, const std::string& name)
{
    if (!object.is_object())
        throw ShopError(ShopError::Kind::Shop, notObject);
    const auto it = object.find(name);
    if (it == object.end())
        throw ShopError(ShopError::Kind::Shop, "购物车回复缺少 " + name);
    return *it;
}

const Json& arrayMember(const Json& object, const char* notObject, const std::string& name)
{
    const Json& value = member(object, notObject, name);
    if (!value.is_array())
        throw ShopError(ShopError::Kind::Shop, "购物车回复中 " + name + " 不是数组");
    return value;
}

// The entry's SKU as the shop means it: an integer by its exact digits, a string as it is.
std::string idText(const Json& id)
{
    switch (id.type()) {
    case Json::value_t::string:
        return id.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return id.dump();
    case Json::value_t::binary: {
        const auto& digits = id.get_binary();
        return std::string(digits.begin(), digits.end());
    }
    default:
        throw ShopError(ShopError::Kind::Shop, "购物车回复中 Id 不是整数或文本");
    }
}

// The skuUuid of the first cart entry, in reply order, whose Id is the SKU.
// Entries after it are left unread: a malformed one there must not fail the call.
std::optional<std::string> findCartLine(const Json& cartInfo, const std::string& skuId)
{
    for (const Json& vendor : arrayMember(cartInfo, "购物车回复中 cartInfo 不是对象", "vendors")) {
        for (const Json& entry : arrayMember(vendor, "购物车回复中的店铺不是对象", "sorted")) {
            const Json& item = member(entry, "购物车回复中的商品条目不是对象", "item");
            if (idText(member(item, ITEM_NOT_OBJECT, "Id")) != skuId)
                continue;
            const Json& skuUuid = member(item, ITEM_NOT_OBJECT, "skuUuid");
            if (!skuUuid.is_string())
                throw ShopError(ShopError::Kind::Shop, "购物车回复中 skuUuid 不是文本");
            return skuUuid.get<std::string>();
        }
    }
    return std::nullopt;
}

std::string compact(const OrderedJson& body)
{
    try {
        return body.dump();
    } catch (const OrderedJson::exception&) {
        throw ShopError(ShopError::Kind::Shop, "商品编号或地区编号不是有效的 UTF-8 文本");
    }
}

OrderedJson uncheckAllBody()
{
    OrderedJson serInfo = OrderedJson::object();
    serInfo["area"] = "";
    serInfo["user-key"] = "";
    OrderedJson body = OrderedJson::object();
    body["serInfo"] = std::move(serInfo);
    return body;
}

OrderedJson addBody(const std::string& skuId, int skuNum)
{
    OrderedJson sku = OrderedJson::object();
    sku["Id"] = skuId;
    sku["num"] = skuNum;
    OrderedJson operation = OrderedJson::object();
    operation["carttype"] = 1;
    operation["TheSkus"] = OrderedJson::array({std::move(sku)});
    OrderedJson body = OrderedJson::object();
    body["operations"] = OrderedJson::array({std::move(operation)});
    return body;
}

OrderedJson changeBody(const std::string& skuId, const std::string& skuUid, int skuNum,
                       const std::string& areaId)
{
    OrderedJson sku = OrderedJson::object();
    sku["Id"] = skuId;
    sku["num"] = skuNum;
    sku["skuUuid"] = skuUid;
    sku["useUuid"] = false;
    OrderedJson operation = OrderedJson::object();
    operation["TheSkus"] = OrderedJson::array({std::move(sku)});
    OrderedJson serInfo = OrderedJson::object();
    serInfo["area"] = areaId;
    OrderedJson body = OrderedJson::object();
    body["operations"] = OrderedJson::array({std::move(operation)});
    body["serInfo"] = std::move(serInfo);
    return body;
}

// The three cart calls differ only in their function ID and body. An add or a
// change that reached the shop twice would double the quantity: those go once.
// The login page in place of any of their replies names the expired login,
// which no reading of the page would.
HttpReply postCartCall(Session& session, const std::string& functionId, const OrderedJson& body,
                       const char* purpose, bool sendOnce = false)
{
    const std::string cartOrigin = WireFormat::httpsUrl(ShopHosts::cart, "");
    HttpRequest request;
    request.method = "POST";
    request.host = ShopHosts::api;
    request.path = "/api";
    request.headers = {{"User-Agent", session.userAgent},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"origin", cartOrigin},
                       {"referer", cartOrigin}};
    FormFields form;
    form.add("functionId", functionId)
        .add("appid", std::string(CART_APP_ID))
        .add("body", compact(body))
        .add("loginType", CART_LOGIN_TYPE);
    request.body = form.encode();
    request.purpose = purpose;
    request.sendOnce = sendOnce;
    request.urgent = true; // each cart call stands between an in-stock reply and the order
    HttpReply reply = session.send(request);
    if (Session::isLoginPage(reply))
        throw session.loginExpired();
    return reply;
}

} // namespace

// Add and change: a refusal by status is false without reading the body.
bool Session::readCartCallReply(const HttpReply& reply)
{
    if (!respStatus(reply))
        return false;
    return WireFormat::isTruthy(member(parseCartReply(reply), REPLY_NOT_OBJECT, "success"));
}

HttpReply Session::uncheckCartAll()
{
    return postCartCall(*this, "pcCart_jc_cartUnCheckAll", uncheckAllBody(), "购物车取消勾选");
}

bool Session::addCartSku(const std::string& skuId, int skuNum)
{
    return readCartCallReply(postCartCall(*this, "pcCart_jc_cartAdd", addBody(skuId, skuNum), "加入购物车",
                                          /*sendOnce=*/true));
}

bool Session::changeCartSkuCount(const std::string& skuId, const std::string& skuUid, int skuNum,
                                 const std::string& areaId)
{
    return readCartCallReply(postCartCall(*this, "pcCart_jc_changeSkuNum",
                                          changeBody(skuId, skuUid, skuNum, areaId), "修改购物车数量",
                                          /*sendOnce=*/true));
}

bool Session::prepareCart(const std::string& skuId, int skuNum, const std::string& areaId)
{
    if (const auto skuUid = readUncheckReply(uncheckCartAll(), skuId))
        return changeCartSkuCount(skuId, *skuUid, skuNum, areaId);
    return addCartSku(skuId, skuNum);
}

std::optional<std::string> Session::readUncheckReply(const HttpReply& reply, const std::string& skuId)
{
    // The body is read before the status: a page that is not JSON says more than its status.
    const Json cart = parseCartReply(reply);
    if (!respStatus(reply) || !WireFormat::isTruthy(member(cart, REPLY_NOT_OBJECT, "success")))
        throw ShopError(ShopError::Kind::Shop, "购物车取消勾选失败");

    const Json& cartInfo =
        member(member(cart, REPLY_NOT_OBJECT, "resultData"), "购物车回复中 resultData 不是对象", "cartInfo");
    if (!WireFormat::isTruthy(cartInfo))
        return std::nullopt;
    return findCartLine(cartInfo, skuId);
}
