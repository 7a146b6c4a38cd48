// Checkout page, order submission with retries, and the invoice switch.
#include "shop/Session.h"

#include "shop/Clock.h"
#include "shop/HtmlDocument.h"
#include "shop/SecretScrubber.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

namespace {

using namespace std::string_literals;

constexpr const char* CHECKOUT_PATH = "/shopping/order/getOrderInfo.action";
constexpr const char* SUBMIT_PATH = "/shopping/order/submitOrder.action";
constexpr const char* INVOICE_PATH = "/shopping/dynamic/invoice/saveInvoice.action";
constexpr long GATEWAY_TIMEOUT = 504;

// Bytes of the UTF-8 character that starts at `at`; a byte that starts no
// well-formed character counts as one character of its own.
std::size_t characterLength(const std::string& text, std::size_t at)
{
    // The lead byte gives the length: C3 starts two bytes, E4 three, F0 four. Continuation bytes
    // (80 to BF) and bytes that UTF-8 never uses as a lead, such as C0 or FF, stay at 1.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A character cut off by the end of the text: E4 B8 as the last two bytes wants three, so E4
    // counts alone, and B8 after it.
    if (at + length > text.size())
        return 1;
    // Each following byte must have the bit pattern 10xxxxxx, or the lead byte stands alone.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 1;
    return length;
}

// The shop's pay-password field wants "u3" before every character.
std::string encodePayPassword(const std::string& password)
{
    // "12" becomes "u31u32", while "中", three bytes in UTF-8, gets a single "u3" before all three.
    // The length is at least 1, so the loop moves on even over malformed bytes.
    std::string encoded;
    for (std::size_t at = 0; at < password.size();) {
        const std::size_t length = characterLength(password, at);
        encoded += "u3";
        encoded.append(password, at, length);
        at += length;
    }
    return encoded;
}

// The four checkout values must be present, since they are dereferenced unchecked; submitOrder
// tests them before it calls this. The password comes in as a copy, so no lock is held while the
// form is built.
FormFields submissionForm(const Session& session, const std::optional<std::string>& password)
{
    // Two fields differ only in case: `trackID` carries a fixed text, `trackId` the values read
    // from the checkout page.
    FormFields form;
    form.add("overseaPurchaseCookies", ""s)
        .add("vendorRemarks", "[]"s)
        .add("submitOrderParam.sopNotPutInvoice", "false"s)
        .add("submitOrderParam.trackID", "TestTrackId"s)
        .add("submitOrderParam.ignorePriceChange", "0"s)
        .add("submitOrderParam.btSupport", "0"s)
        .addList("riskControl", *session.risk_control)
        .add("submitOrderParam.isBestCoupon", 1LL)
        .add("submitOrderParam.jxj", 1LL)
        .addList("submitOrderParam.trackId", *session.track_id)
        .addList("submitOrderParam.eid", *session.eid)
        .addList("submitOrderParam.fp", *session.fp)
        .add("submitOrderParam.needCheck", 1LL);
    // No password and an empty one are treated alike: the field is left out, not sent blank.
    if (password && !password->empty())
        form.add("submitOrderParam.payPassword", encodePayPassword(*password));
    return form;
}

// Selects a plain invoice made out to a private person, which the shop wants
// before it accepts some orders.
FormFields invoiceForm()
{
    // Every value is fixed, nothing comes from the session. "NaN" and "undefined" are sent as
    // literal text.
    FormFields form;
    form.add("invoiceParam.selectedInvoiceType", 1LL)
        .add("invoiceParam.companyName", "个人"s)
        .add("invoiceParam.invoicePutType", 0LL)
        .add("invoiceParam.selectInvoiceTitle", 4LL)
        .add("invoiceParam.selectBookInvoiceContent", ""s)
        .add("invoiceParam.selectNormalInvoiceContent", 1LL)
        .add("invoiceParam.vatCompanyName", ""s)
        .add("invoiceParam.code", ""s)
        .add("invoiceParam.regAddr", ""s)
        .add("invoiceParam.regPhone", ""s)
        .add("invoiceParam.regBank", ""s)
        .add("invoiceParam.regBankAccount", ""s)
        .add("invoiceParam.hasCommon", "true"s)
        .add("invoiceParam.hasBook", "false"s)
        .add("invoiceParam.consigneeName", ""s)
        .add("invoiceParam.consigneePhone", ""s)
        .add("invoiceParam.consigneeAddress", ""s)
        .add("invoiceParam.consigneeProvince", "请选择："s)
        .add("invoiceParam.consigneeProvinceId", "NaN"s)
        .add("invoiceParam.consigneeCity", "请选择"s)
        .add("invoiceParam.consigneeCityId", "NaN"s)
        .add("invoiceParam.consigneeCounty", "请选择"s)
        .add("invoiceParam.consigneeCountyId", "NaN"s)
        .add("invoiceParam.consigneeTown", "请选择"s)
        .add("invoiceParam.consigneeTownId", 0LL)
        .add("invoiceParam.sendSeparate", "false"s)
        .add("invoiceParam.usualInvoiceId", ""s)
        .add("invoiceParam.selectElectroTitle", 4LL)
        .add("invoiceParam.electroCompanyName", "undefined"s)
        .add("invoiceParam.electroInvoiceEmail", ""s)
        .add("invoiceParam.electroInvoicePhone", ""s)
        .add("invokeInvoiceBasicService", "true"s)
        .add("invoice_ceshi1", ""s)
        .add("invoiceParam.showInvoiceSeparate", "false"s)
        .add("invoiceParam.invoiceSeparateSwitch", 1LL)
        .add("invoiceParam.invoiceCode", ""s)
        .add("invoiceParam.saveInvoiceFlag", 1LL);
    return form;
}

// What of a refusal the record keeps: a shop's message is short; a page sent
// instead of its JSON is not worth keeping whole.
constexpr std::size_t REASON_CHARACTERS = 200;

// One line of the record, of a length a reader takes in at a glance.
std::string recordLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); at += characterLength(text, at))
        if (++characters > REASON_CHARACTERS) {
            text.erase(at);
            text += "…";
            break;
        }
    return text;
}

// The type is tested first because get<double>() on a string throws nlohmann's own exception,
// which submitOrder's handler for ShopError would not catch. 0 and 0.0 match; "0", false and null
// do not.
bool isNumberZero(const nlohmann::json& value)
{
    return value.is_number() && value.get<double>() == 0.0;
}

} // namespace

// A submission whose reply never came ends the attempts: the shop may have
// placed that order, and another attempt could place a second one. So does one
// answered with the login page: no attempt can pass before a new login. A
// checkout page read that met the login page lets the attempts go on with the
// values of the last good read, and names the expired login if none passed.
bool Session::submitOrderWitchTry(int retry, double interval, const RefusalListener& refused)
{
    bool metLoginPage = false;
    checkoutMetLoginPage_ = false;
    for (int attempt = 1; attempt <= retry; ++attempt) {
        metLoginPage = fetchCheckoutPage() == CheckoutPageRead::LoginPage || metLoginPage;
        checkoutMetLoginPage_ = metLoginPage; // what a lone submitOrder after these attempts sees
        const Submission submission = submitAttempt(attempt, metLoginPage, refused);
        if (submission.placed)
            return true;
        if (refused)
            refused(attempt, submission.refusal);
        if (attempt < retry)
            clock().sleep(interval);
    }
    if (metLoginPage)
        throw loginExpired();
    return false;
}

Session::Submission Session::submitAttempt(int attempt, bool checkoutMetLoginPage,
                                           const RefusalListener& refused)
{
    try {
        Submission submission = submitOnce(checkoutMetLoginPage);
        if (submission.placed)
            noteOrderSubmitted(false);
        return submission;
    } catch (const ShopError& e) {
        if (e.kind() == ShopError::Kind::OutcomeUnknown)
            noteOrderSubmitted(true);
        if (e.kind() == ShopError::Kind::LoginExpired && refused)
            refused(attempt, e.what());
        throw;
    }
}

void Session::noteOrderSubmitted(bool uncertain)
{
    lastOrderUncertain_ = uncertain;
    ++ordersSubmitted_;
}

void Session::getCheckoutPage()
{
    if (fetchCheckoutPage() == CheckoutPageRead::LoginPage)
        checkoutMetLoginPage_ = true;
}

Session::CheckoutPageRead Session::fetchCheckoutPage()
{
    HttpRequest request;
    request.host = ShopHosts::trade;
    request.path = CHECKOUT_PATH;
    request.query.add("rid", WireFormat::timestamp(clock()));
    request.headers = {{"User-Agent", userAgent},
                       {"Referer", WireFormat::httpsUrl(ShopHosts::cart, "/cart")}};
    request.purpose = "读取结算页";
    request.urgent = true;
    try {
        const HttpReply reply = send(request);
        if (cameFromLoginAddress(reply))
            return CheckoutPageRead::LoginPage;
        if (!respStatus(reply))
            return CheckoutPageRead::Unread;
        return readCheckoutReply(reply);
    } catch (const ShopError&) {
        // A request that failed or a page that does not parse is nothing to
        // report: the submission goes out with the values of the last good read.
        return CheckoutPageRead::Unread;
    }
}

void Session::readCheckoutPage(const HttpReply& reply)
{
    if (readCheckoutReply(reply) == CheckoutPageRead::LoginPage) {
        checkoutMetLoginPage_ = true;
        throw ShopError(ShopError::Kind::LoginExpired, LOGIN_EXPIRED);
    }
}

// All four values are read before any is kept: a page that fails keeps the last good read whole.
Session::CheckoutPageRead Session::readCheckoutReply(const HttpReply& reply)
{
    const auto page = HtmlDocument::fromReply(reply);
    // The page is read once on the order's path: the login page served in its
    // place is told from the same document, and keeps the last good read.
    if (isLoginDocument(*page))
        return CheckoutPageRead::LoginPage;
    auto newEid = page->select("//input[@id='eid']/@value");
    auto newFp = page->select("//input[@id='fp']/@value");
    auto newRiskControl = page->select("//input[@id='riskControl']/@value");
    auto newTrackId = page->select("//input[@id='TrackID']/@value");
    eid = std::move(newEid);
    fp = std::move(newFp);
    risk_control = std::move(newRiskControl);
    track_id = std::move(newTrackId);
    return CheckoutPageRead::Read;
}

bool Session::submitOrder()
{
    return submitOnce(checkoutMetLoginPage_).placed;
}

Session::Submission Session::submitOnce(bool checkoutMetLoginPage)
{
    if (!eid || !fp || !risk_control || !track_id) {
        if (checkoutMetLoginPage)
            throw loginExpired(); // why no checkout page could be read
        throw ShopError(ShopError::Kind::Shop, "没有读到结算页，无法提交订单");
    }

    HttpRequest request;
    request.method = "POST";
    request.host = ShopHosts::trade;
    request.path = SUBMIT_PATH;
    request.headers = {{"User-Agent", userAgent},
                       {"Host", ShopHosts::trade},
                       {"Referer", WireFormat::httpsUrl(ShopHosts::trade, CHECKOUT_PATH)}};
    request.body = submissionForm(*this, passwordCopy()).encode();
    request.purpose = "提交订单";
    request.sendOnce = true;
    request.urgent = true;

    // Whatever goes wrong on the way counts as a refusal and the retry loop
    // tries again, unless the submission may have reached the shop.
    try {
        return readSubmissionReply(send(request));
    } catch (const ShopError& e) {
        if (e.kind() == ShopError::Kind::OutcomeUnknown || e.kind() == ShopError::Kind::LoginExpired)
            throw;
        return {false, recordLine(withoutSecrets(e.what()))};
    }
}

Session::Submission Session::readSubmissionReply(const HttpReply& reply)
{
    if (isLoginPage(reply))
        throw loginExpired();
    // A gateway that gave up waiting for the shop says nothing of whether
    // the shop took the order behind it.
    if (reply.status == GATEWAY_TIMEOUT)
        throw ShopError(ShopError::Kind::OutcomeUnknown, "提交订单请求失败：京东的网关等待超时（HTTP 504）");
    const std::string text = reply.text();
    nlohmann::json result;
    try {
        result = WireFormat::parsePlainJson(text);
    } catch (const ShopError&) {
        return {false, "京东的回复不是 JSON"};
    }
    if (const auto success = result.find("success");
        result.is_object() && success != result.end() && WireFormat::isTruthy(*success))
        return {true, {}};
    // Worded only for a refusal: a placed order is announced at once.
    Submission refusal{false, refusalReason(result)};
    if (!result.is_object())
        return refusal;
    if (const auto code = result.find("resultCode"); code != result.end() && isNumberZero(*code)) {
        try {
            _saveInvoice();
        } catch (const ShopError& e) {
            // The switch that failed leaves the refusal as the shop worded it.
            if (e.kind() == ShopError::Kind::OutcomeUnknown || e.kind() == ShopError::Kind::LoginExpired)
                throw;
        }
    }
    return refusal;
}

// The shop words its refusals itself ("message"), and may echo what it was
// sent: the text is kept only once the password and the login's cookies are
// out of it.
std::string Session::refusalReason(const nlohmann::json& result) const
{
    if (!result.is_object())
        return "京东的回复不是 JSON 对象";
    std::string reason;
    for (const char* key : {"message", "resultMessage", "msg"}) {
        const auto found = result.find(key);
        if (found != result.end() && found->is_string() && !found->get<std::string>().empty()) {
            reason = "京东回复：" + found->get<std::string>();
            break;
        }
    }
    if (reason.empty())
        reason = "京东没有说明原因";
    if (const auto code = result.find("resultCode");
        code != result.end() && (code->is_number() || code->is_string()))
        reason += "（resultCode " + (code->is_string() ? code->get<std::string>() : code->dump()) + "）";
    return recordLine(withoutSecrets(reason));
}

std::string Session::withoutSecrets(const std::string& text) const
{
    SecretScrubber scrubber;
    {
        std::lock_guard lock(mutex_);
        if (password_ && !password_->empty())
            scrubber.addPassword(*password_, encodePayPassword(*password_));
    }
    for (const std::string& line : sess->jar().lines())
        if (const auto tab = line.rfind('\t'); tab != std::string::npos)
            scrubber.addCookieValue(line.substr(tab + 1));
    return scrubber.scrub(text);
}

void Session::_saveInvoice()
{
    HttpRequest request;
    request.method = "POST";
    request.host = ShopHosts::trade;
    request.path = INVOICE_PATH;
    request.headers = {{"User-Agent", userAgent},
                       {"Referer", WireFormat::httpsUrl(ShopHosts::trade, INVOICE_PATH)}};
    request.body = invoiceForm().encode();
    request.purpose = "保存发票信息";
    send(request);
}
