#include "net/CookieRules.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

// Every rule below was checked against libcurl 7.88.1 on the wire
// (tests/TestCookieRules.cpp); where libcurl's behaviour is odd, the odd
// behaviour is the one kept, since the point is to send what libcurl sends.

namespace {

// libcurl's limits: a longer name or value, or a longer Set-Cookie line, drops
// the cookie; a longer Cookie line or more matches are cut off.
constexpr std::size_t MAX_NAME = 4096;
constexpr std::size_t MAX_COOKIE_LINE = 5000;
constexpr std::size_t MAX_COOKIE_HEADER_LEN = 8190;
constexpr std::size_t MAX_COOKIE_SEND_AMOUNT = 150;
constexpr std::size_t COOKIE_HASH_SIZE = 256;
constexpr std::string_view HTTP_ONLY_PREFIX = "#HttpOnly_";

struct Cookie
{
    std::string domain; // without the leading dot of a Netscape line
    std::string path;   // as given, dumped as it is
    std::string spath;  // the path that matching and replacing use
    std::string name, value;
    bool tailmatch = false, secure = false, httponly = false;
    long long expires = 0; // 0: a session cookie
    bool securePrefix = false, hostPrefix = false;
    bool pathGiven = false;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Quotes around the path are dropped, a path not starting with '/' counts as
// "/", and a trailing '/' goes ("/" itself becomes empty, which matches all).
std::string sanitizePath(std::string path)
{
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    if (path.empty() || path.front() != '/')
        return "/";
    if (path.back() == '/')
        path.pop_back();
    return path;
}

// libcurl's number reader: blanks may lead, a sign '-' or other white space
// may not, and text after the digits is ignored.
enum class NumberRead
{
    Ok,
    Invalid,
    Overflow
};

NumberRead readNumber(const char* text, long long& number)
{
    number = 0;
    while (*text && isBlank(*text))
        ++text;
    if (*text == '-' || std::isspace(static_cast<unsigned char>(*text)))
        return NumberRead::Invalid;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno == ERANGE)
        return NumberRead::Overflow;
    if (end == text)
        return NumberRead::Invalid;
    number = parsed;
    return NumberRead::Ok;
}

void notePrefix(Cookie& cookie, std::string_view name)
{
    if (startsWithIgnoreCase(name, "__Secure-"))
        cookie.securePrefix = true;
    else if (startsWithIgnoreCase(name, "__Host-"))
        cookie.hostPrefix = true;
}

bool prefixRulesHold(const Cookie& cookie)
{
    if (cookie.securePrefix && !cookie.secure)
        return false;
    return !cookie.hostPrefix || (cookie.secure && cookie.path == "/" && !cookie.tailmatch);
}

// Fields are split as strtok does: runs of tabs count as one, so an empty
// field shifts the rest; only a missing last field (the value) is allowed.
std::optional<Cookie> fromNetscapeLine(std::string_view line)
{
    Cookie cookie;
    if (line.starts_with(HTTP_ONLY_PREFIX)) {
        line.remove_prefix(HTTP_ONLY_PREFIX.size());
        cookie.httponly = true;
    }
    if (line.starts_with('#'))
        return std::nullopt;
    if (const auto end = line.find_first_of("\r\n"); end != std::string_view::npos)
        line = line.substr(0, end);

    std::vector<std::string> fields;
    for (std::size_t start = 0; start < line.size();) {
        const auto tab = line.find('\t', start);
        const auto end = tab == std::string_view::npos ? line.size() : tab;
        if (end > start)
            fields.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }

    std::size_t field = 0;
    for (std::size_t i = 0; i < fields.size(); ++i, ++field) {
        const std::string& text = fields[i];
        switch (field) {
        case 0:
            cookie.domain = text.starts_with('.') ? text.substr(1) : text;
            break;
        case 1:
            cookie.tailmatch = equalsIgnoreCase(text, "TRUE");
            break;
        case 2:
            if (text != "TRUE" && text != "FALSE") {
                cookie.path = text;
                cookie.spath = sanitizePath(text);
                break;
            }
            // No path field: the file format allows it, and this is the secure flag.
            cookie.path = cookie.spath = "/";
            ++field;
            [[fallthrough]];
        case 3:
            cookie.secure = equalsIgnoreCase(text, "TRUE");
            break;
        case 4:
            if (readNumber(text.c_str(), cookie.expires) != NumberRead::Ok)
                return std::nullopt;
            break;
        case 5:
            cookie.name = text;
            notePrefix(cookie, cookie.name);
            break;
        case 6:
            cookie.value = text;
            break;
        default:
            break;
        }
    }
    if (field == 6)
        ++field; // an empty value
    if (field != 7)
        return std::nullopt;
    return cookie;
}

std::string toNetscapeLine(const Cookie& cookie)
{
    std::string line;
    if (cookie.httponly)
        line += HTTP_ONLY_PREFIX;
    if (cookie.tailmatch && !cookie.domain.starts_with('.'))
        line += '.';
    line += cookie.domain;
    line += cookie.tailmatch ? "\tTRUE\t" : "\tFALSE\t";
    line += cookie.path;
    line += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
    line += std::to_string(cookie.expires);
    line += '\t';
    line += cookie.name;
    line += '\t';
    line += cookie.value;
    return line;
}

bool expiredAt(const Cookie& cookie, long long now)
{
    return cookie.expires != 0 && cookie.expires < now;
}

// libcurl's notion of "the same cookie", which a newer one replaces, as one
// text: the name, domain and path compared without case, and the tail match.
std::string identityOf(const Cookie& cookie)
{
    std::string identity;
    identity.reserve(cookie.name.size() + cookie.domain.size() + cookie.spath.size() + 4);
    for (const std::string* part : {&cookie.name, &cookie.domain, &cookie.spath}) {
        for (const char c : *part)
            identity += upper(c);
        identity += '\t';
    }
    identity += cookie.tailmatch ? '1' : '0';
    return identity;
}

// The cookies in the order they came, with an index by identity: a jar that
// a shop filled with thousands must not cost a look at each for each.
class IndexedJar
{
public:
    // A replaced cookie keeps its place, and with it its creation time.
    void store(Cookie cookie)
    {
        const auto [at, added] = places_.try_emplace(identityOf(cookie), cookies_.size());
        if (added)
            cookies_.push_back(std::move(cookie));
        else
            cookies_[at->second] = std::move(cookie);
    }

    std::vector<Cookie> release() { return std::move(cookies_); }

private:
    std::vector<Cookie> cookies_;
    std::unordered_map<std::string, std::size_t> places_;
};

IndexedJar seedIndexed(const std::vector<std::string>& lines)
{
    IndexedJar jar;
    for (const auto& line : lines) {
        auto cookie = fromNetscapeLine(line);
        if (cookie && prefixRulesHold(*cookie))
            jar.store(std::move(*cookie));
    }
    return jar;
}

std::vector<Cookie> seed(const std::vector<std::string>& lines)
{
    return seedIndexed(lines).release();
}

// The last two labels of a name, which pick the hash bucket libcurl files a
// cookie under; a request only looks at its host's bucket.
std::size_t bucketOf(std::string_view domain)
{
    const auto last = domain.rfind('.');
    if (last != std::string_view::npos && last > 0) {
        const auto first = domain.rfind('.', last - 1);
        if (first != std::string_view::npos)
            domain.remove_prefix(first + 1);
    }
    std::size_t hash = 5381;
    for (char c : domain) {
        hash += hash << 5;
        hash ^= static_cast<unsigned char>(upper(c));
    }
    return hash % COOKIE_HASH_SIZE;
}

bool tailMatches(std::string_view domain, std::string_view host)
{
    if (host.size() < domain.size() || !equalsIgnoreCase(host.substr(host.size() - domain.size()), domain))
        return false;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

std::string requestPath(const std::string& target)
{
    std::string path = target.substr(0, target.find('?'));
    return path.empty() || path.front() != '/' ? "/" : path;
}

bool pathMatches(const std::string& spath, const std::string& path)
{
    if (spath.size() <= 1)
        return true;
    if (path.size() < spath.size() || path.compare(0, spath.size(), spath) != 0)
        return false;
    return path.size() == spath.size() || path[spath.size()] == '/';
}

bool sentWith(const Cookie& cookie, const std::string& host, const std::string& path)
{
    const bool domainMatches =
        cookie.tailmatch ? tailMatches(cookie.domain, host) : equalsIgnoreCase(cookie.domain, host);
    return domainMatches && pathMatches(cookie.spath, path);
}

// Longest path first, then longest domain, then longest name, then newest.
bool sendsBefore(const std::pair<const Cookie*, std::size_t>& a,
                 const std::pair<const Cookie*, std::size_t>& b)
{
    const Cookie& x = *a.first;
    const Cookie& y = *b.first;
    if (x.path.size() != y.path.size())
        return x.path.size() > y.path.size();
    if (x.domain.size() != y.domain.size())
        return x.domain.size() > y.domain.size();
    if (x.name.size() != y.name.size())
        return x.name.size() > y.name.size();
    return a.second > b.second;
}

// libpsl's verdict on a Domain attribute, for hosts under a one-label public
// suffix (every shop host): the host itself, or a parent longer than that suffix.
bool domainAcceptable(const std::string& host, const std::string& domain)
{
    if (equalsIgnoreCase(host, domain))
        return true;
    if (domain.size() >= host.size() || !tailMatches(domain, host))
        return false;
    const auto lastDot = host.rfind('.');
    const std::size_t suffix = lastDot == std::string::npos ? host.size() : host.size() - lastDot - 1;
    return domain.size() > suffix;
}

// The directory of the request path, with its trailing '/'.
std::string defaultPath(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

bool hasBadOctet(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x01 && byte <= 0x1f && byte != '\t') || byte == 0x7f;
    });
}

void trimTrailingBlanks(std::string& text)
{
    while (!text.empty() && isBlank(text.back()))
        text.pop_back();
}

// libcurl reads each ';'-separated part as sscanf's "%4095[^;\t\r\n=] =%4095[^;\r\n]":
// a name that stops at a tab, white space, '=', then a value that may hold
// tabs. A part that does not start with a name is skipped, and so is whatever
// follows the name or value up to the next ';'.
class SetCookieParse
{
public:
    SetCookieParse(const std::string& host, long long now) : host_(host), now_(now) {}

    // False drops the cookie.
    bool part(const char* text)
    {
        std::string name(text, std::min<std::size_t>(std::strcspn(text, ";\t\r\n="), MAX_NAME - 1));
        if (name.empty())
            return true;
        const char* rest = text + name.size();
        while (std::isspace(static_cast<unsigned char>(*rest)))
            ++rest;
        std::string value;
        if (*rest == '=') {
            ++rest;
            value.assign(rest, std::min<std::size_t>(std::strcspn(rest, ";\r\n"), MAX_NAME - 1));
        }
        // Measured before trimming; the '=' must follow the name with no tab between.
        if (name.size() >= MAX_NAME - 1 || value.size() >= MAX_NAME - 1 ||
            name.size() + value.size() > MAX_NAME)
            return false;
        const bool separator = text[name.size()] == '=';
        trimTrailingBlanks(name);
        trimTrailingBlanks(value);
        const auto valueStart = value.find_first_not_of(" \t");
        value.erase(0, valueStart == std::string::npos ? value.size() : valueStart);
        if (value.find('\t') != std::string::npos)
            return false;
        if (name.size() > 3 && name[0] == '_' && name[1] == '_')
            notePrefix(cookie_, name);

        if (!named_) {
            if (!separator)
                return false;
            cookie_.name = name;
            cookie_.value = value;
            named_ = true;
            return !hasBadOctet(cookie_.name) && !hasBadOctet(cookie_.value);
        }
        if (value.empty()) {
            if (equalsIgnoreCase(name, "secure")) {
                cookie_.secure = true;
                return true;
            }
            if (equalsIgnoreCase(name, "httponly")) {
                cookie_.httponly = true;
                return true;
            }
            if (!separator)
                return true;
        }
        return attribute(name, value);
    }

    std::optional<Cookie> cookie() const { return named_ ? std::optional<Cookie>(cookie_) : std::nullopt; }

private:
    bool attribute(const std::string& name, std::string_view value)
    {
        if (equalsIgnoreCase(name, "path")) {
            cookie_.path = value;
            cookie_.pathGiven = true;
            cookie_.spath = sanitizePath(cookie_.path);
        } else if (equalsIgnoreCase(name, "domain") && !value.empty()) {
            if (value.front() == '.')
                value.remove_prefix(1);
            if (!tailMatches(value, host_))
                return false;
            cookie_.domain = value;
            cookie_.tailmatch = true;
        } else if (equalsIgnoreCase(name, "max-age")) {
            const std::string number(value.starts_with('"') ? value.substr(1) : value);
            switch (readNumber(number.c_str(), cookie_.expires)) {
            case NumberRead::Overflow:
                cookie_.expires = LLONG_MAX;
                break;
            case NumberRead::Invalid:
                cookie_.expires = 1; // a bad or negative age deletes
                break;
            case NumberRead::Ok:
                if (cookie_.expires == 0)
                    cookie_.expires = 1;
                else if (LLONG_MAX - now_ < cookie_.expires)
                    cookie_.expires = LLONG_MAX;
                else
                    cookie_.expires += now_;
                break;
            }
        } else if (equalsIgnoreCase(name, "expires")) {
            // Max-Age, when it came first, wins over Expires.
            if (cookie_.expires == 0) {
                const std::string date(value);
                cookie_.expires = curl_getdate(date.c_str(), nullptr);
                if (cookie_.expires == 0)
                    cookie_.expires = 1;
                else if (cookie_.expires < 0)
                    cookie_.expires = 0; // no date, or one before 1970: a session cookie
            }
        }
        return true;
    }

    const std::string& host_;
    long long now_;
    Cookie cookie_;
    bool named_ = false;
};

// The cookie as far as libcurl reads it before it counts it as taken from the reply.
std::optional<Cookie> readSetCookie(const std::string& text, const std::string& host, long long now)
{
    // libcurl measures the whole header line after "Set-Cookie:": a space, the value, CRLF.
    if (text.size() + 3 > MAX_COOKIE_LINE)
        return std::nullopt;
    SetCookieParse parse(host, now);
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        if (!parse.part(text.c_str() + at))
            return std::nullopt;
        at = text.find(';', at);
        if (at == std::string::npos)
            break;
        ++at;
    }
    return parse.cookie();
}

std::optional<Cookie> fromSetCookie(const std::string& text, const std::string& host, const std::string& path,
                                    long long now)
{
    auto cookie = readSetCookie(text, host, now);
    if (!cookie)
        return std::nullopt;
    if (cookie->domain.empty())
        cookie->domain = host;
    if (!cookie->pathGiven) {
        cookie->path = defaultPath(path);
        cookie->spath = sanitizePath(cookie->path);
    }
    if (!prefixRulesHold(*cookie) || !domainAcceptable(host, cookie->domain))
        return std::nullopt;
    return cookie;
}

} // namespace

class CookieRules::Jar
{
public:
    std::vector<Cookie> cookies;
};

std::shared_ptr<const CookieRules::Jar> CookieRules::readJar(const std::vector<std::string>& jarLines)
{
    auto jar = std::make_shared<Jar>();
    jar->cookies = seed(jarLines);
    return jar;
}

std::string CookieRules::cookieHeader(const std::vector<std::string>& jarLines, const std::string& host,
                                      const std::string& target, std::time_t now, const RequestHead& head)
{
    return cookieHeader(*readJar(jarLines), host, target, now, head);
}

std::string CookieRules::cookieHeader(const Jar& seeded, const std::string& host, const std::string& target,
                                      std::time_t now, const RequestHead& head)
{
    const std::vector<Cookie>& jar = seeded.cookies;
    const std::string path = requestPath(target);
    const std::size_t bucket = bucketOf(host);

    // The first matches in the jar's order count, whatever the sort does later.
    std::vector<std::pair<const Cookie*, std::size_t>> matches;
    for (std::size_t i = 0; i < jar.size() && matches.size() < MAX_COOKIE_SEND_AMOUNT; ++i) {
        const Cookie& cookie = jar[i];
        if (bucketOf(cookie.domain) == bucket && !expiredAt(cookie, now) && sentWith(cookie, host, path))
            matches.emplace_back(&cookie, i);
    }
    std::sort(matches.begin(), matches.end(), sendsBefore);

    // libcurl stops at the first cookie that would take its count to the
    // limit. The count starts with the whole head written so far, "Cookie: "
    // included, and grows by each "name=value"; a "; " only counts once the
    // cookie after it is in.
    std::string header;
    std::size_t length = head.method.size() + 1 + target.size() + std::strlen(" HTTP/1.1\r\nHost: ") +
                         host.size() + 2 + (head.ownAccept ? 0 : std::strlen("Accept: */*\r\n")) +
                         std::strlen("Cookie: ");
    for (const auto& [cookie, order] : matches) {
        const std::size_t add = cookie->name.size() + cookie->value.size() + 1;
        if (length + add >= MAX_COOKIE_HEADER_LEN)
            break;
        const bool first = header.empty();
        if (!first)
            header += "; ";
        header += cookie->name + "=" + cookie->value;
        length += add + (first ? 0 : 2);
    }
    return header;
}

std::string CookieRules::cookieHeader(const std::vector<std::string>& jarLines, const std::string& host,
                                      const std::string& target, std::time_t now)
{
    return cookieHeader(jarLines, host, target, now, RequestHead{});
}

bool CookieRules::countsTowardReplyLimit(const std::string& setCookieValue, const std::string& host)
{
    return readSetCookie(setCookieValue, host, static_cast<long long>(std::time(nullptr))).has_value();
}

std::vector<std::string> CookieRules::applySetCookie(const std::vector<std::string>& jarLines,
                                                     const std::string& setCookieValue,
                                                     const std::string& host, const std::string& target,
                                                     std::time_t now)
{
    IndexedJar indexed = seedIndexed(jarLines);
    if (auto cookie = fromSetCookie(setCookieValue, host, requestPath(target), now))
        indexed.store(std::move(*cookie));
    std::vector<std::string> lines;
    for (const auto& cookie : indexed.release())
        if (!expiredAt(cookie, now))
            lines.push_back(toNetscapeLine(cookie));
    return lines;
}
