// The shop's login page in place of a reply: a login the shop has let expire.
#include "shop/Session.h"

#include "shop/HtmlDocument.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"

#include <strings.h>

namespace {

// The login page's paths on the passport host; a query (the page to return to) may follow.
constexpr const char* LOGIN_PATHS[] = {"/new/login.aspx", "/uc/login"};

struct Address
{
    std::string host;
    std::string path;
};

Address addressOf(const std::string& url)
{
    Address address;
    std::string rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos)
        rest.erase(0, scheme + 3);
    const auto hostEnd = rest.find_first_of("/?#");
    address.host = rest.substr(0, hostEnd);
    if (const auto port = address.host.find(':'); port != std::string::npos)
        address.host.erase(port);
    if (hostEnd != std::string::npos && rest[hostEnd] == '/')
        address.path = rest.substr(hostEnd, rest.find_first_of("?#", hostEnd) - hostEnd);
    return address;
}

bool looksLikeHtml(const HttpReply& reply)
{
    const auto first = reply.body.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    return first != std::string::npos && reply.body[first] == '<';
}

} // namespace

bool Session::isLoginPage(const HttpReply& reply)
{
    if (cameFromLoginAddress(reply))
        return true;
    // Served in the reply's place: only a page can be one, and the shop's JSON never is.
    if (reply.status != 200 || !looksLikeHtml(reply))
        return false;
    try {
        return isLoginDocument(*HtmlDocument::fromReply(reply));
    } catch (const ShopError&) {
    }
    return false;
}

bool Session::cameFromLoginAddress(const HttpReply& reply)
{
    const Address address = addressOf(reply.url);
    if (strcasecmp(address.host.c_str(), ShopHosts::passport) == 0)
        for (const char* path : LOGIN_PATHS)
            if (address.path == path)
                return true;
    return false;
}

bool Session::isLoginDocument(const HtmlDocument& page)
{
    if (!page.select("//form[@id='formlogin']/@id").empty())
        return true;
    for (const std::string& title : page.select("//title"))
        if (title.find("欢迎登录") != std::string::npos)
            return true;
    return false;
}

// The flag falls so that Start offers a new QR code, which the status text asks
// the user to scan; a purchase still polling goes on, and finds the new login
// in the same jar once it is in.
ShopError Session::loginExpired()
{
    isLogin = false;
    return ShopError(ShopError::Kind::LoginExpired, LOGIN_EXPIRED);
}
