#include "practice/FakeShopLogin.h"

#include "practice/FakeShopCart.h"

#include <QBuffer>
#include <QImage>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

constexpr const char* QR_HOST = "qr.m.jd.com";
constexpr const char* PASSPORT_HOST = "passport.jd.com";
constexpr const char* ORDER_HOST = "order.jd.com";
// ReturnUrl is percent-encoded because it is itself a URL inside a query.
constexpr const char* LOGIN_PAGE =
    "https://passport.jd.com/uc/login?ReturnUrl=https%3A%2F%2Forder.jd.com%2Fcenter%2Flist.action";

// libqrencode allocates the code in C, so it must go back through QRcode_free, not delete.
struct QRcodeDeleter
{
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// A QR code of the text as a PNG of about size × size pixels, with the quiet zone
// the phone's scanner needs.
QByteArray qrPng(const std::string& text, int size)
{
    std::unique_ptr<QRcode, QRcodeDeleter> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code)
        throw std::runtime_error("练习商店无法生成二维码");
    constexpr int quietZone = 4;
    const int modules = code->width + 2 * quietZone;
    const int scale = std::max(1, size / modules);
    const int side = std::max(size, modules * scale);
    const int margin = (side - code->width * scale) / 2;

    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        image.setPixel(margin + x * scale + dx, margin + y * scale + dy, 0);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw std::runtime_error("练习商店无法生成二维码图片（PNG）");
    return png;
}

// The text is spliced into JSON without escaping, so a message must hold no quotes or backslashes.
// A code without a message gets an empty one.
std::string scanMessage(int code)
{
    switch (code) {
    case FakeShopLogin::NOT_SCANNED:
        return "二维码未扫描 ，请扫描二维码";
    case FakeShopLogin::AWAITING_CONFIRMATION:
        return "请手机客户端确认登录";
    case FakeShopLogin::EXPIRED:
        return "二维码过期，请重新扫描";
    default:
        return "";
    }
}

// Both arguments go in unchanged, so the object must already be JSON text: "jsonp" and
// {"code":201} give jsonp({"code":201}).
ShopResponse jsonp(const std::string& callback, const std::string& object)
{
    return ShopResponse::text(callback + "(" + object + ")", "text/javascript;charset=UTF-8");
}

// The value of one cookie of the request's Cookie header.
std::optional<std::string> cookie(const ShopRequest& request, const std::string& name)
{
    const std::string header = request.header("Cookie").value_or("");
    std::size_t start = 0;
    // With "pin=a; thor=thor1" and the name "thor", the first pair fails, the second loses its
    // leading blank and yields "thor1". A missing header reads as empty and skips the loop.
    while (start < header.size()) {
        auto end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        // The "=" belongs to the comparison, so that a longer name with the same beginning does
        // not match.
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

const std::vector<std::string>& FakeShopLogin::loginCookieNames()
{
    static const std::vector<std::string> names{"thor", "pin", "unick"};
    return names;
}

FakeShopLogin::FakeShopLogin(FakeShop& shop)
{
    shop.route("GET", QR_HOST, "/show", [this](const ShopRequest& r) { return show(r); });
    shop.route("GET", QR_HOST, "/check", [this](const ShopRequest& r) { return check(r); });
    shop.route("GET", PASSPORT_HOST, "/uc/qrCodeTicketValidation",
               [this](const ShopRequest& r) { return validate(r); });
    shop.route("GET", ORDER_HOST, "/center/list.action",
               [this](const ShopRequest& r) { return orderList(r); });
}

// The position goes back to 0 with the new script, which would otherwise start partway through.
void FakeShopLogin::setPolls(std::vector<Poll> polls)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(polls);
    nextPoll_ = 0;
}

void FakeShopLogin::setPollsForEachCode(std::vector<Poll> polls)
{
    // setPolls locks mutex_ itself and the mutex is not recursive, so this call has to come before
    // the lock below.
    setPolls(std::move(polls));
    std::lock_guard lock(mutex_);
    scriptForEachCode_ = true;
}

void FakeShopLogin::confirmAfter(int polls)
{
    // For polls = 2 the script is 201, 201, 200: the third poll brings the ticket.
    std::vector<Poll> script(polls, Poll::notScanned());
    script.push_back(Poll::confirmed());
    setPolls(std::move(script));
}

void FakeShopLogin::refuseTickets()
{
    std::lock_guard lock(mutex_);
    refusing_ = true;
}

// Replaces the earlier hook; an empty function turns it off. A request that has already copied the
// old hook still runs that one.
void FakeShopLogin::onPoll(std::function<void(int)> hook)
{
    std::lock_guard lock(mutex_);
    onPoll_ = std::move(hook);
}

void FakeShopLogin::onShow(std::function<void(int)> hook)
{
    std::lock_guard lock(mutex_);
    onShow_ = std::move(hook);
}

void FakeShopLogin::onValidation(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    onValidation_ = std::move(hook);
}

// Like the other getters, returns a copy made under the lock, since handlers may append while the
// caller reads.
std::vector<std::string> FakeShopLogin::tokens() const
{
    std::lock_guard lock(mutex_);
    return tokens_;
}

std::vector<std::string> FakeShopLogin::tickets() const
{
    std::lock_guard lock(mutex_);
    return tickets_;
}

std::vector<std::string> FakeShopLogin::logins() const
{
    std::lock_guard lock(mutex_);
    return logins_;
}

int FakeShopLogin::pollCount() const
{
    std::lock_guard lock(mutex_);
    return polls_;
}

int FakeShopLogin::validationCount() const
{
    std::lock_guard lock(mutex_);
    return validations_;
}

ShopResponse FakeShopLogin::show(const ShopRequest& request)
{
    const int size = std::stoi(request.queryValue("size").value_or("147"));
    std::function<void(int)> hook;
    int image = 0;
    {
        std::lock_guard lock(mutex_);
        hook = onShow_;
        // The number this image is expected to get; its token is recorded only after the hook
        // returns, so the hook does not yet see it in tokens().
        image = static_cast<int>(tokens_.size()) + 1;
    }
    if (hook)
        hook(image);
    std::lock_guard lock(mutex_);
    // Counted again under the second lock, because another image may have been added while the
    // hook ran. Key and token share the number, as in qrkey3 and token3.
    const std::string number = std::to_string(tokens_.size() + 1);
    const std::string key = "qrkey" + number;
    const std::string token = "token" + number;
    tokens_.push_back(token);
    // The QR code image goes through QImage under the lock: one image at a time.
    const QByteArray png = qrPng("https://qr.m.jd.com/p?k=" + key, size);

    ShopResponse response;
    response.headers.emplace_back("Content-Type", "image/png");
    // PNG data contains zero bytes, so the length is passed explicitly.
    response.body.assign(png.constData(), static_cast<std::size_t>(png.size()));
    // Host-only cookies of the QR host: the scan status is asked for by this token.
    response.setCookie("QRCodeKey=" + key + "; Path=/; Secure; HttpOnly");
    response.setCookie("wlfstk_smdl=" + token + "; Path=/; Secure; HttpOnly");
    return response;
}

ShopResponse FakeShopLogin::check(const ShopRequest& request)
{
    const std::string callback = request.queryValue("callback").value_or("jsonp");
    const std::string token = request.queryValue("token").value_or("");
    int poll = 0;
    std::function<void(int)> hook;
    ShopResponse response;
    {
        std::lock_guard lock(mutex_);
        // Counts polls with an unknown token too, though those take nothing from the script.
        poll = ++polls_;
        hook = onPoll_;
        if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
            // No code was shown under this token: nothing to scan.
            response = jsonp(callback, R"({"code":203,"msg":")" + scanMessage(EXPIRED) + R"("})");
        } else {
            // The first poll with token2 after polls with token1 rewinds the script. Going back to
            // token1 would rewind it again, as only the latest token is remembered.
            if (scriptForEachCode_ && token != scriptedToken_) {
                scriptedToken_ = token;
                nextPoll_ = 0;
            }
            const Poll answer = nextPoll_ < script_.size() ? script_[nextPoll_++] : Poll::notScanned();
            // The order of the branches is the precedence: raw, hangUp, HTTP status, then scan
            // code. A poll with status 500 and code CONFIRMED therefore issues no ticket.
            if (answer.raw) {
                response = *answer.raw;
            } else if (answer.hangUp) {
                response.hangUp = true;
            } else if (answer.status != 200) {
                response =
                    ShopResponse::html("<html><body>" + std::to_string(answer.status) + "</body></html>");
                response.status = answer.status;
            } else if (answer.code == CONFIRMED) {
                std::string ticket;
                // A blank ticket is recorded nowhere, so it neither shifts the numbering nor
                // passes validation.
                if (!answer.blankTicket) {
                    ticket = "AAEAM" + std::to_string(tickets_.size() + 1) + "ticket";
                    // tickets_ keeps the full history for tests and the numbering; unusedTickets_
                    // holds those that validate can still accept.
                    tickets_.push_back(ticket);
                    unusedTickets_.insert(ticket);
                }
                response = jsonp(callback, R"({"code":200,"ticket":")" + ticket + R"("})");
            } else {
                response = jsonp(callback, "{\"code\":" + std::to_string(answer.code) + ",\"msg\":\"" +
                                               scanMessage(answer.code) + "\"}");
            }
        }
    }
    // The answer is already settled, so a script set by the hook applies from the next poll on.
    // The reply still waits until the hook returns.
    if (hook)
        hook(poll);
    return response;
}

ShopResponse FakeShopLogin::validate(const ShopRequest& request)
{
    const std::string ticket = request.queryValue("t").value_or("");
    std::function<void()> hook;
    ShopResponse response;
    {
        std::lock_guard lock(mutex_);
        ++validations_;
        hook = onValidation_;
        // A ticket is good for one login.
        if (refusing_ || unusedTickets_.erase(ticket) == 0) {
            // A missing ticket reads as empty and ends here, as do unknown and spent ones. While
            // refusing_ is set, the condition stops before erase, so the ticket stays unspent.
            response = ShopResponse::json(R"({"returnCode":1,"url":""})");
        } else {
            const std::string thor = "thor" + std::to_string(logins_.size() + 1);
            logins_.push_back(thor);
            response = ShopResponse::json(R"({"returnCode":0,"url":"https://www.jd.com"})");
            // For the whole shop domain, so that every shop host gets them.
            response.setCookie("thor=" + thor + "; Domain=.jd.com; Path=/; Max-Age=604800; Secure; HttpOnly");
            response.setCookie("pin=trovix_user; Domain=.jd.com; Path=/; Max-Age=604800; Secure");
            response.setCookie("unick=trovix; Domain=.jd.com; Path=/"); // ends with the browser session
        }
    }
    if (hook)
        hook();
    return response;
}

ShopResponse FakeShopLogin::orderList(const ShopRequest& request) const
{
    const auto thor = cookie(request, "thor");
    std::lock_guard lock(mutex_);
    // The tests' fixed login, which the fake cart takes too, as a login the
    // shop accepts everywhere: a purchase that tests its login finds it good.
    const std::string fixedLogin = FakeShopCart::loginCookieLine();
    const bool fixed = thor && *thor == fixedLogin.substr(fixedLogin.rfind('\t') + 1);
    if (fixed || (thor && std::find(logins_.begin(), logins_.end(), *thor) != logins_.end()))
        return ShopResponse::html("<html><head><title>我的订单</title></head><body></body></html>");
    return ShopResponse::redirect(LOGIN_PAGE);
}
