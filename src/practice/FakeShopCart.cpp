#include "practice/FakeShopCart.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

using Json = nlohmann::json;

constexpr const char* LOGIN_COOKIE_NAME = "thor";
constexpr const char* LOGIN_COOKIE_VALUE = "FAKE-THOR-LOGIN";

// Quotes and escapes the text through the JSON library, so the result can be pasted straight into
// hand-written JSON.
std::string jsonString(const std::string& text)
{
    return Json(text).dump();
}

std::string htmlEscaped(const std::string& text)
{
    // Going character by character keeps the "&" of an entity just written from being escaped
    // again. The single quote passes through unchanged, so results belong inside double-quoted
    // attributes, as on the checkout page.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The Id the shop writes for a SKU it stores itself: a number when the SKU
// reads as one, else a string.
std::string idJsonFor(const std::string& sku)
{
    // std::all_of is true for an empty range, so without the emptiness test an empty SKU would
    // count as a number and leave a hole in the JSON.
    const bool digits =
        !sku.empty() && std::all_of(sku.begin(), sku.end(), [](char c) { return c >= '0' && c <= '9'; });
    // JSON numbers may not start with a zero: "0" and "100" are written bare, while "0100" becomes
    // a quoted string.
    if (digits && (sku.size() == 1 || sku[0] != '0'))
        return sku;
    return jsonString(sku);
}

// Collects each value sent under the key, in order, so that a comparison with a list also notices
// a missing or repeated field.
std::vector<std::string> formValues(const ShopRequest& request, const std::string& key)
{
    std::vector<std::string> values;
    for (const auto& [k, v] : request.formFields())
        if (k == key)
            values.push_back(v);
    return values;
}

// Undoes "u3" before every character; none for a value not written that way.
std::optional<std::string> decodePayPassword(const std::string& value)
{
    // Example: "u31u32" skips "u3", takes "1", skips "u3", takes "2" and gives "12". An empty
    // value gives an empty password, which differs from none.
    std::string password;
    std::size_t at = 0;
    while (at < value.size()) {
        // The second test refuses a "u3" with no character after it, and so keeps the read of
        // value[at] below in range.
        if (value.compare(at, 2, "u3") != 0 || at + 2 >= value.size())
            return std::nullopt;
        at += 2;
        const auto lead = static_cast<unsigned char>(value[at]);
        // The lead byte gives the length of the UTF-8 sequence, so a character of several bytes
        // follows a single "u3" and is copied whole.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > value.size())
            return std::nullopt;
        password.append(value, at, length);
        at += length;
    }
    return password;
}

ShopResponse refusal(long long resultCode, const std::string& message)
{
    Json reply = {{"success", false}, {"resultCode", resultCode}, {"message", message}};
    return ShopResponse::json(reply.dump());
}

} // namespace

// A quoted Id is parsed to undo its quotes and escapes. A bare number is returned as its own text
// and never converted, so an integer of any length keeps all its digits.
std::string FakeShopCart::Line::sku() const
{
    if (!idJson.empty() && idJson[0] == '"')
        return Json::parse(idJson).get<std::string>();
    return idJson;
}

FakeShopCart::FakeShopCart(FakeShop& shop) : shop_(shop)
{
    for (const char* method : {"GET", "POST"})
        shop.route(method, PASSPORT_HOST, LOGIN_PAGE_PATH,
                   [](const ShopRequest&) { return ShopResponse::html(loginPage()); });
    shop.route("POST", API_HOST, "/api", [this](const ShopRequest& r) {
        return withLostReply(r.formValue("functionId").value_or(""), cartApi(r));
    });
    shop.route("GET", TRADE_HOST, CHECKOUT_PATH, [this](const ShopRequest& r) { return checkoutPage(r); });
    shop.route("POST", TRADE_HOST, SUBMIT_PATH,
               [this](const ShopRequest& r) { return withLostReply(SUBMIT_PATH, submitOrder(r)); });
    shop.route("POST", TRADE_HOST, INVOICE_PATH, [this](const ShopRequest& r) { return saveInvoice(r); });
}

std::string FakeShopCart::loginCookieLine()
{
    // Tab-separated fields of the Netscape cookie format: domain, include subdomains, path, HTTPS
    // only, expiry, name, value. The parent domain lets one cookie reach both the API host and the
    // trade host, and expiry 0 makes it a session cookie.
    return std::string(".jd.com\tTRUE\t/\tTRUE\t0\t") + LOGIN_COOKIE_NAME + "\t" + LOGIN_COOKIE_VALUE;
}

// The check later runs inside a request handler with mutex_ held, so it must not call this
// object's public methods that lock it; std::mutex is not recursive.
void FakeShopCart::acceptLogins(std::function<bool(const std::string&)> accepted)
{
    std::lock_guard lock(mutex_);
    acceptedLogins_ = std::move(accepted);
}

bool FakeShopCart::loggedIn(const ShopRequest& request) const
{
    const std::string cookies = "; " + request.header("Cookie").value_or("");
    const std::string key = std::string("; ") + LOGIN_COOKIE_NAME + "=";
    const auto at = cookies.find(key);
    if (at == std::string::npos)
        return false;
    const auto start = at + key.size();
    const std::string thor = cookies.substr(start, cookies.find(';', start) - start);
    if (std::find(expiredLogins_.begin(), expiredLogins_.end(), thor) != expiredLogins_.end())
        return false;
    if (thor == LOGIN_COOKIE_VALUE)
        return !builtInLoginExpired_;
    return acceptedLogins_ && acceptedLogins_(thor); // the caller holds mutex_
}

void FakeShopCart::expireLogins(LoginAnswer answer)
{
    // Every login seen so far: the cookies of the requests that reached the shop.
    const std::vector<ShopRequest> seen = shop_.requests();
    std::lock_guard lock(mutex_);
    builtInLoginExpired_ = true;
    loggedOutAnswer_ = answer;
    for (const ShopRequest& request : seen) {
        const std::string cookies = "; " + request.header("Cookie").value_or("");
        const std::string key = std::string("; ") + LOGIN_COOKIE_NAME + "=";
        for (auto at = cookies.find(key); at != std::string::npos; at = cookies.find(key, at + 1)) {
            const auto start = at + key.size();
            expiredLogins_.push_back(cookies.substr(start, cookies.find(';', start) - start));
        }
    }
}

void FakeShopCart::answerLoggedOutWith(LoginAnswer answer)
{
    std::lock_guard lock(mutex_);
    loggedOutAnswer_ = answer;
}

std::string FakeShopCart::loginPage()
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>京东-欢迎登录</title></head>\n"
           "<body><div class=\"login-form\"><div class=\"login-tab\">扫码登录</div>\n"
           "<form id=\"formlogin\" method=\"post\" onsubmit=\"return false;\">\n"
           "<input type=\"text\" id=\"loginname\" name=\"loginname\"/>\n"
           "<input type=\"password\" id=\"nloginpwd\" name=\"nloginpwd\"/>\n"
           "</form></div></body></html>\n";
}

// The shop sends a request that needs a login to its login page, naming the
// page to come back to.
ShopResponse FakeShopCart::loginRequired(const ShopRequest& request) const
{
    if (loggedOutAnswer_ == LoginAnswer::Page)
        return ShopResponse::html(loginPage());
    std::string back = "https://" + request.host + request.path;
    std::string encoded;
    for (unsigned char c : back) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return ShopResponse::redirect(std::string("https://") + PASSPORT_HOST + LOGIN_PAGE_PATH +
                                  "?ReturnUrl=" + encoded);
}

// Appends without merging, so one SKU can stand on several lines told apart by skuUuid.
void FakeShopCart::addLine(const std::string& vendorId, const std::string& idJson, const std::string& skuUuid,
                           int num, bool checked)
{
    std::lock_guard lock(mutex_);
    entries_.push_back({Line{vendorId, idJson, skuUuid, num, checked}, {}});
}

// The text must not be empty, because an empty raw marks an ordinary line. Of the line part only
// vendorId matters here: it decides under which seller the entry is listed.
void FakeShopCart::addRawEntry(const std::string& vendorId, const std::string& entryJson)
{
    std::lock_guard lock(mutex_);
    Entry entry;
    entry.line.vendorId = vendorId;
    entry.raw = entryJson;
    entries_.push_back(entry);
}

void FakeShopCart::setEmptyCartInfo(const std::string& json)
{
    std::lock_guard lock(mutex_);
    emptyCartInfo_ = json;
}

std::vector<FakeShopCart::Line> FakeShopCart::lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<Line> lines;
    for (const auto& entry : entries_)
        if (entry.raw.empty())
            lines.push_back(entry.line);
    return lines;
}

std::optional<FakeShopCart::Line> FakeShopCart::lineBySku(const std::string& sku) const
{
    // lines() takes mutex_ itself, so locking here as well would deadlock. The result is a copy of
    // the first match and does not follow later changes to the cart.
    for (const auto& line : lines())
        if (line.sku() == sku)
            return line;
    return std::nullopt;
}

void FakeShopCart::setCheckoutInputs(CheckoutInputs inputs)
{
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
}

void FakeShopCart::setCheckoutPageSize(std::size_t bytes, std::size_t chunkBytes)
{
    std::lock_guard lock(mutex_);
    checkoutPageBytes_ = bytes;
    checkoutChunkBytes_ = chunkBytes;
}

void FakeShopCart::refuseSubmissions(const std::vector<std::string>& replies)
{
    std::lock_guard lock(mutex_);
    refusals_.insert(refusals_.end(), replies.begin(), replies.end());
}

void FakeShopCart::requireInvoiceSwitch()
{
    std::lock_guard lock(mutex_);
    invoiceRequired_ = true;
}

void FakeShopCart::requirePayPassword(const std::string& password)
{
    std::lock_guard lock(mutex_);
    payPassword_ = password;
}

void FakeShopCart::answerNext(const std::string& what, ShopResponse response)
{
    std::lock_guard lock(mutex_);
    answers_[what].push_back(std::move(response));
}

// Both hang-ups stay queued until used: if the client does not retry, the second one hits its next
// request of that kind.
void FakeShopCart::dropNext(const std::string& what)
{
    ShopResponse hangUp;
    hangUp.hangUp = true;
    answerNext(what, hangUp);
    answerNext(what, hangUp);
}

void FakeShopCart::loseReplyNext(const std::string& what, WireFault fault)
{
    std::lock_guard lock(mutex_);
    lostReplies_[what].push_back(fault);
}

ShopResponse FakeShopCart::withLostReply(const std::string& what, ShopResponse response)
{
    std::lock_guard lock(mutex_);
    auto& pending = lostReplies_[what];
    if (pending.empty())
        return response;
    response.fault = pending.front();
    pending.pop_front();
    return response;
}

std::vector<FakeShopCart::Order> FakeShopCart::orders() const
{
    std::lock_guard lock(mutex_);
    return orders_;
}

bool FakeShopCart::invoiceSwitched() const
{
    std::lock_guard lock(mutex_);
    return invoiceSwitched_;
}

std::optional<ShopResponse> FakeShopCart::takeAnswer(const std::string& what)
{
    // The caller holds mutex_. Indexing creates an empty queue for a name not seen before, which
    // reads as no answer.
    auto& queue = answers_[what];
    if (queue.empty())
        return std::nullopt;
    ShopResponse response = std::move(queue.front());
    queue.pop_front();
    return response;
}

// ---- cart API ----

ShopResponse FakeShopCart::cartApi(const ShopRequest& request)
{
    std::lock_guard lock(mutex_);
    const std::string functionId = request.formValue("functionId").value_or("");
    if (auto answer = takeAnswer(functionId))
        return *answer;
    if (!loggedIn(request))
        return loginRequired(request);
    if (request.formValue("appid") != "JDC_mall_cart" || request.formValue("loginType") != "3")
        return ShopResponse::json(R"({"success":false,"message":"参数错误"})");

    const Json body = Json::parse(request.formValue("body").value_or(""), nullptr, false);
    if (!body.is_object())
        return ShopResponse::json(R"({"success":false,"message":"body 格式错误"})");
    if (functionId == "pcCart_jc_cartUnCheckAll")
        return uncheckAll();

    // Add and change name one SKU: operations[0].TheSkus[0].
    Json sku;
    try {
        sku = body.at("operations").at(0).at("TheSkus").at(0);
    } catch (const Json::exception&) {
    }
    if (!sku.is_object() || !sku.value("Id", Json()).is_string() ||
        !sku.value("num", Json()).is_number_integer())
        return ShopResponse::json(R"({"success":false,"message":"商品参数错误"})");
    if (functionId == "pcCart_jc_cartAdd")
        return addSku(sku["Id"], sku["num"]);
    if (functionId == "pcCart_jc_changeSkuNum")
        return changeSkuNum(sku["Id"], sku.value("skuUuid", ""), sku["num"]);
    return ShopResponse::json(R"({"success":false,"message":"未知接口"})");
}

ShopResponse FakeShopCart::uncheckAll()
{
    for (auto& entry : entries_)
        entry.line.checked = false;
    return ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":)" + cartInfoJson() + "}}");
}

ShopResponse FakeShopCart::addSku(const std::string& sku, int num)
{
    // Matches by SKU alone, on the first such line: adding 3 to a line of 2 makes 5 and checks it
    // again.
    for (auto& entry : entries_) {
        if (entry.raw.empty() && entry.line.sku() == sku) {
            entry.line.num += num;
            entry.line.checked = true;
            return ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":)" + cartInfoJson() + "}}");
        }
    }
    const std::string uuid = "uuid-new-" + std::to_string(nextUuid_++);
    entries_.push_back({Line{"8888", idJsonFor(sku), uuid, num, true}, {}});
    return ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":)" + cartInfoJson() + "}}");
}

ShopResponse FakeShopCart::changeSkuNum(const std::string& sku, const std::string& skuUuid, int num)
{
    for (auto& entry : entries_) {
        // The skuUuid must match as well as the SKU, and the count is replaced rather than added
        // to. Without a match the cart is left unchanged.
        if (entry.raw.empty() && entry.line.skuUuid == skuUuid && entry.line.sku() == sku) {
            entry.line.num = num;
            entry.line.checked = true;
            return ShopResponse::json(R"({"success":true,"resultData":{"cartInfo":)" + cartInfoJson() + "}}");
        }
    }
    return ShopResponse::json(R"({"success":false,"message":"购物车中没有该商品"})");
}

// Written by hand rather than through a JSON writer, so that an Id can be an
// integer of any length, as the shop's own replies can hold.
std::string FakeShopCart::cartInfoJson() const
{
    if (entries_.empty())
        return emptyCartInfo_;
    // The map sorts its keys, so this list keeps the sellers in order of first appearance: entries
    // of sellers 9, 10, 9 give seller 9 with two items, then seller 10.
    std::vector<std::string> vendorOrder;
    std::map<std::string, std::vector<std::string>> sorted;
    for (const auto& entry : entries_) {
        const Line& line = entry.line;
        // Has to run before sorted is indexed below, which would create the key and hide that the
        // seller is new.
        if (!sorted.count(line.vendorId))
            vendorOrder.push_back(line.vendorId);
        if (!entry.raw.empty()) {
            sorted[line.vendorId].push_back(entry.raw);
            continue;
        }
        sorted[line.vendorId].push_back(R"({"item":{"Id":)" + line.idJson + R"(,"skuUuid":)" +
                                        jsonString(line.skuUuid) + R"(,"Num":)" + std::to_string(line.num) +
                                        R"(,"CheckType":)" + (line.checked ? "1" : "0") +
                                        R"(,"Name":"测试商品"},"itemType":1})");
    }
    std::string json = R"({"vendors":[)";
    for (std::size_t v = 0; v < vendorOrder.size(); ++v) {
        if (v > 0)
            json += ',';
        json += R"({"vendorId":)" + jsonString(vendorOrder[v]) + R"(,"sorted":[)";
        const auto& items = sorted[vendorOrder[v]];
        for (std::size_t i = 0; i < items.size(); ++i)
            json += (i > 0 ? "," : "") + items[i];
        json += "]}";
    }
    return json + R"(],"cartType":0})";
}

// ---- trade host ----

ShopResponse FakeShopCart::checkoutPage(const ShopRequest& request)
{
    std::lock_guard lock(mutex_);
    if (auto answer = takeAnswer(CHECKOUT_PATH))
        return *answer;
    if (!loggedIn(request))
        return loginRequired(request);

    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>订单结算页 -京东商城</title>"
        "</head>\n<body><div id=\"container\"><div class=\"goods-list\">\n";
    for (const auto& entry : entries_) {
        if (!entry.raw.empty() || !entry.line.checked)
            continue;
        page += "<div class=\"goods-item\" data-sku=\"" + htmlEscaped(entry.line.sku()) +
                "\"><span class=\"p-name\">测试商品</span><span class=\"p-num\">x" +
                std::to_string(entry.line.num) + "</span></div>\n";
    }
    page += "</div>\n";
    // Filler of the shape the shop's page carries: scripts, styles and markup.
    const std::string filler = "<script>window.pageConfig=window.pageConfig||{};pageConfig.k=\"0123456789\";"
                               "</script>\n<div class=\"tips\"><span>配送说明</span></div>\n";
    while (page.size() + filler.size() + 1024 < checkoutPageBytes_)
        page += filler;
    page += "<form id=\"orderForm\">\n";
    auto inputs = [&](const char* id, const std::vector<std::string>& values) {
        for (const auto& value : values)
            page += std::string("<input type=\"hidden\" id=\"") + id + "\" value=\"" + htmlEscaped(value) +
                    "\"/>\n";
    };
    inputs("eid", inputs_.eid);
    inputs("fp", inputs_.fp);
    inputs("riskControl", inputs_.riskControl);
    inputs("TrackID", inputs_.trackId);
    page += "</form></div></body></html>\n";
    ShopResponse response = ShopResponse::html(page);
    response.chunkBytes = checkoutChunkBytes_;
    return response;
}

// What the shop finds wrong with a submission form, if anything.
std::optional<std::string> FakeShopCart::formMismatch(const ShopRequest& request) const
{
    // Keys are case-sensitive: trackID here is a constant, while trackId further down must repeat
    // the value from the page.
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"overseaPurchaseCookies", ""},
        {"vendorRemarks", "[]"},
        {"submitOrderParam.sopNotPutInvoice", "false"},
        {"submitOrderParam.trackID", "TestTrackId"},
        {"submitOrderParam.ignorePriceChange", "0"},
        {"submitOrderParam.btSupport", "0"},
        {"submitOrderParam.isBestCoupon", "1"},
        {"submitOrderParam.jxj", "1"},
        {"submitOrderParam.needCheck", "1"},
    };
    for (const auto& [key, value] : fixed)
        if (formValues(request, key) != std::vector<std::string>{value})
            return key + " 有误";
    const std::vector<std::pair<std::string, const std::vector<std::string>*>> fromPage = {
        {"riskControl", &inputs_.riskControl},
        {"submitOrderParam.trackId", &inputs_.trackId},
        {"submitOrderParam.eid", &inputs_.eid},
        {"submitOrderParam.fp", &inputs_.fp},
    };
    // The values must match in number and order. Where the page was given no input, the form must
    // leave the field out.
    for (const auto& [key, values] : fromPage)
        if (formValues(request, key) != *values)
            return key + " 与结算页不符";
    return std::nullopt;
}

void FakeShopCart::onSubmission(std::function<void()> hook)
{
    submissionHook_ = std::move(hook);
}

ShopResponse FakeShopCart::submitOrder(const ShopRequest& request)
{
    if (submissionHook_)
        submissionHook_();
    std::lock_guard lock(mutex_);
    if (auto answer = takeAnswer(SUBMIT_PATH))
        return *answer;
    if (!loggedIn(request))
        return loginRequired(request);
    if (const auto problem = formMismatch(request))
        return refusal(60077, *problem);

    const auto sentPassword = request.formValue("submitOrderParam.payPassword");
    const std::optional<std::string> password =
        sentPassword ? decodePayPassword(*sentPassword) : std::nullopt;
    if (payPassword_ && password != payPassword_)
        return refusal(60005, "支付密码错误");

    if (!refusals_.empty()) {
        std::string reply = refusals_.front();
        refusals_.pop_front();
        return ShopResponse::json(reply);
    }
    if (invoiceRequired_ && !invoiceSwitched_)
        return refusal(0, "请选择发票类型");

    Order order;
    for (auto& entry : entries_)
        if (entry.raw.empty() && entry.line.checked)
            order.lines.push_back(entry.line);
    if (order.lines.empty())
        return refusal(600158, "购物车中没有勾选的商品");
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.raw.empty() && e.line.checked; }),
                   entries_.end());
    order.orderId = 200000 + static_cast<long long>(orders_.size()) + 1;
    order.payPassword = password;
    orders_.push_back(order);
    return ShopResponse::json(
        Json{{"success", true}, {"orderId", order.orderId}, {"message", nullptr}}.dump());
}

ShopResponse FakeShopCart::saveInvoice(const ShopRequest& request)
{
    std::lock_guard lock(mutex_);
    if (auto answer = takeAnswer(INVOICE_PATH))
        return *answer;
    if (!loggedIn(request))
        return loginRequired(request);
    if (request.formValue("invoiceParam.selectedInvoiceType") == "1" &&
        request.formValue("invoiceParam.saveInvoiceFlag") == "1")
        invoiceSwitched_ = true;
    return ShopResponse::json(R"({"success":true})");
}
