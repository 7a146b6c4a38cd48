// QR-code login: the QR image, the scan-status poll and the ticket validation.
#include "shop/Session.h"

#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

#include <QScopeGuard>

namespace {

// The QR app of the shop's web login; the image and the scan status must name the same one.
constexpr long long QR_APP_ID = 133;
constexpr long long QR_IMAGE_SIZE = 147;

// Every login request carries the browser's User-Agent and the login page it
// would come from, as the shop's own login page sends them.
HttpRequest loginRequest(const std::string& host, const std::string& path, const std::string& userAgent,
                         const std::string& referer)
{
    HttpRequest request;
    request.host = host;
    request.path = path;
    request.headers = {{"User-Agent", userAgent}, {"Referer", referer}};
    return request;
}

std::string qrReferer()
{
    return WireFormat::httpsUrl(ShopHosts::passport, "/new/login.aspx");
}

const nlohmann::json& member(const nlohmann::json& object, const char* name, const std::string& reply)
{
    if (!object.is_object() || !object.contains(name))
        throw ShopError(ShopError::Kind::Parse, reply + "缺少 \"" + name + "\"");
    return object.at(name);
}

} // namespace

std::optional<std::string> Session::getQRcode()
{
    HttpRequest request = loginRequest(ShopHosts::qr, "/show", userAgent, qrReferer());
    request.query.add("appid", QR_APP_ID).add("size", QR_IMAGE_SIZE).add("t", WireFormat::timestamp(clock()));
    // Fetched while the window waits: a stalled QR host must not freeze it for good.
    request.timeoutSeconds = timeout;

    const HttpReply reply = send(request);
    if (!respStatus(reply))
        return std::nullopt;
    return reply.body;
}

TicketResult Session::getQRcodeTicket()
{
    HttpRequest request = loginRequest(ShopHosts::qr, "/check", userAgent, qrReferer());
    // The token is read when each poll is built: a new QR image replaces it.
    request.query.add("appid", QR_APP_ID)
        .add("callback", WireFormat::callbackName())
        .add("token", sess->jar().value("wlfstk_smdl"))
        .add("_", WireFormat::timestamp(clock()));
    request.purpose = "扫码状态查询";

    return readTicketStatus(send(request));
}

TicketResult Session::readTicketStatus(const HttpReply& reply)
{
    if (!respStatus(reply))
        return {TicketResult::Kind::False, {}};

    const nlohmann::json status = parseJson(reply.text());
    const nlohmann::json& code = member(status, "code", "扫码状态回复");
    // The text "200" is not the shop's sign of a confirmed scan; only the number is.
    if (!code.is_number() || code != 200)
        return {TicketResult::Kind::None, {}};

    const nlohmann::json& ticket = member(status, "ticket", "扫码状态回复");
    if (ticket.is_null())
        return {TicketResult::Kind::Ticket, {}}; // no ticket yet, like an empty one
    if (!ticket.is_string())
        throw ShopError(ShopError::Kind::Parse, "扫码状态回复的 \"ticket\" 不是文本");
    return {TicketResult::Kind::Ticket, ticket.get<std::string>()};
}

bool Session::validateQRcodeTicket(const std::string& ticket)
{
    HttpRequest request = loginRequest(ShopHosts::passport, "/uc/qrCodeTicketValidation", userAgent,
                                       WireFormat::httpsUrl(ShopHosts::passport, "/uc/login?ltype=logout"));
    request.query.add("t", ticket);
    request.purpose = "二维码校验";
    ++ticketValidations_;
    const auto ended = qScopeGuard([this] { ++ticketValidations_; });
    return readTicketValidation(send(request));
}

bool Session::readTicketValidation(const HttpReply& reply)
{
    if (!respStatus(reply))
        return false;

    // Plain JSON: a JSONP-wrapped answer is not the validation's and must not pass.
    const nlohmann::json result = WireFormat::parsePlainJson(reply.text());
    const nlohmann::json& returnCode = member(result, "returnCode", "二维码校验回复");
    return returnCode.is_number() && returnCode == 0;
}

HttpRequest Session::loginTestRequest() const
{
    HttpRequest request;
    request.host = ShopHosts::order;
    request.path = "/center/list.action";
    request.query.add("rid", WireFormat::timestamp(clock_));
    request.followRedirects = false;
    // Bounded: at start-up a stalled shop must not keep the window away, and
    // while a purchase waits it must not hold back the start time.
    request.timeoutSeconds = timeout;
    request.purpose = "登录检测";
    return request;
}

// Only the shop's own way of saying so counts as an expired login: its
// redirect, or its login page served in the order list's place. An error page
// or no answer says nothing of the login, and a purchase that watches it
// through the night must not wake the user for a shop that was briefly down.
LoginCheck Session::checkLogin()
{
    const unsigned validationsBefore = ticketValidations_;
    HttpReply reply;
    try {
        reply = performInSession(loginTestRequest());
    } catch (const ShopError&) {
        return LoginCheck::Unknown;
    }
    const bool scanMeanwhile = validationsBefore % 2 != 0 || ticketValidations_ != validationsBefore;
    if (scanMeanwhile)
        return LoginCheck::Unknown;
    const bool redirected = reply.status >= 300 && reply.status < 400;
    if (redirected || isLoginPage(reply)) {
        isLogin = false;
        return LoginCheck::Expired;
    }
    return respStatus(reply) ? LoginCheck::Valid : LoginCheck::Unknown;
}
