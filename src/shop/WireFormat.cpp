#include "shop/WireFormat.h"

#include "net/FormFields.h"
#include "shop/Clock.h"
#include "shop/ShopError.h"

#include <cstdio>
#include <random>

namespace WireFormat {

std::string timestamp(const Clock& clock)
{
    return std::to_string(clock.epochMilliseconds());
}

std::string callbackName()
{
    // One engine per thread, seeded on its first call, so concurrent callers need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    // Both bounds are inclusive, which keeps the number at seven digits.
    std::uniform_int_distribution<int> digits(1000000, 9999999);
    return "jQuery" + std::to_string(digits(engine));
}

std::string httpsUrl(const std::string& host, const std::string& path)
{
    return "https://" + host + path;
}

std::string pathSegment(const std::string& text)
{
    std::string encoded = FormFields::encodeComponent(text);
    // In a path a plus is a plus: spaces must be %20 there.
    std::string out;
    out.reserve(encoded.size());
    for (char c : encoded) {
        if (c == '+')
            out += "%20";
        else
            out += c;
    }
    return out;
}

namespace {

// Bytes read into the text before the failure, when the exception knows them.
std::size_t byteOf(const nlohmann::json::exception& error)
{
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return parse->byte;
    return 0;
}

template <typename Iterator> nlohmann::json parseRange(Iterator begin, Iterator end, std::size_t offset)
{
    try {
        return nlohmann::json::parse(begin, end);
    } catch (const nlohmann::json::exception& e) {
        const std::size_t byte = byteOf(e);
        throw ShopError(ShopError::Kind::Parse,
                        "回复不是有效的 JSON: " + jsonFault(e, byte == 0 ? 0 : byte + offset));
    }
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first byte that is not white space or a byte-order mark.
std::size_t firstVisible(const std::string& body)
{
    std::size_t at = 0;
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    while (at < body.size() && isSpace(body[at]))
        ++at;
    return at;
}

bool containsNoCase(const std::string& text, const char* part)
{
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find(part) != std::string::npos;
}

} // namespace

nlohmann::json parseJson(const std::string& text)
{
    const auto first = text.find('{');
    const auto last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first)
        throw ShopError(ShopError::Kind::Parse, "回复中没有 JSON 对象");
    return parseRange(text.begin() + static_cast<std::ptrdiff_t>(first),
                      text.begin() + static_cast<std::ptrdiff_t>(last) + 1, first);
}

nlohmann::json parsePlainJson(const std::string& text)
{
    return parseRange(text.begin(), text.end(), 0);
}

// nlohmann words its messages "[json.exception.<name>.<id>] parse error at
// line L, column C: <kind>; last read: '<what it read>'; expected <token>",
// and an overflowing number "number overflow parsing '<digits>'". The bracket,
// the kind and the expected token are nlohmann's own words and kept; what it
// read is not. Only printable ASCII is kept, as a last guard: nlohmann's own
// words are ASCII, a reply's need not be.
std::string jsonFault(const nlohmann::json::exception& error, std::size_t byte)
{
    static const char* const TOKEN_NAMES[] = {"'['",
                                              "'{'",
                                              "']'",
                                              "'}'",
                                              "':'",
                                              "','",
                                              "'[', '{', or a literal",
                                              "true literal",
                                              "false literal",
                                              "null literal",
                                              "string literal",
                                              "number literal",
                                              "end of input",
                                              "<parse error>",
                                              "<uninitialized>"};
    constexpr std::size_t KIND_CHARACTERS = 120;

    const std::string what = error.what();
    std::string name;
    std::string kind = what;
    if (what.size() > 1 && what.front() == '[') {
        if (const auto close = what.find(']'); close != std::string::npos) {
            name = what.substr(0, close + 1);
            kind = what.substr(close + 1);
        }
    }
    if (kind.compare(0, 12, " parse error") == 0) {
        if (const auto colon = kind.find(": "); colon != std::string::npos)
            kind.erase(0, colon + 2);
    }
    if (const auto lastRead = kind.find("; last read: "); lastRead != std::string::npos) {
        const std::string tail = kind.substr(lastRead);
        kind.erase(lastRead);
        for (const char* token : TOKEN_NAMES) {
            const std::string expected = std::string("'; expected ") + token;
            if (tail.size() >= expected.size() &&
                tail.compare(tail.size() - expected.size(), expected.size(), expected) == 0) {
                kind += std::string("; expected ") + token;
                break;
            }
        }
    }
    if (const auto overflow = kind.find("number overflow parsing '"); overflow != std::string::npos)
        kind = kind.substr(0, overflow) + "number overflow";
    std::string clean;
    for (char c : kind)
        if (c >= 0x20 && c < 0x7F && clean.size() < KIND_CHARACTERS)
            clean += c;
    while (!clean.empty() && clean.front() == ' ')
        clean.erase(0, 1);

    std::string out = name.empty() ? "[json.exception.id " + std::to_string(error.id) + "]" : name;
    if (byte > 0)
        out += " 在第 " + std::to_string(byte) + " 字节";
    if (!clean.empty())
        out += (byte > 0 ? "：" : " ") + clean;
    return out;
}

ReplyKind replyKind(const HttpReply& reply)
{
    const std::string& body = reply.body;
    const std::size_t first = firstVisible(body);
    if (first == body.size())
        return ReplyKind::Empty;
    if (body[first] == '<')
        return ReplyKind::WebPage;
    // Looked at before the declared type: the shop's APIs send JSON as text/html too.
    if (std::string("{[\"-0123456789").find(body[first]) != std::string::npos)
        return ReplyKind::Json;
    for (const char* literal : {"true", "false", "null"})
        if (body.compare(first, std::char_traits<char>::length(literal), literal) == 0)
            return ReplyKind::Json;
    // JSONP: a short callback name and its bracket before the object.
    const auto brace = body.find('{', first);
    if (brace != std::string::npos && brace - first <= 64 && body.find('(', first) < brace)
        return ReplyKind::Json;
    if (containsNoCase(reply.contentType, "html"))
        return ReplyKind::WebPage;
    return ReplyKind::Text;
}

std::string sizeText(std::size_t bytes)
{
    constexpr std::size_t KB = 1024;
    if (bytes < KB)
        return std::to_string(bytes) + " 字节";
    if (bytes < KB * KB)
        return "约 " + std::to_string((bytes + KB / 2) / KB) + " KB";
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(bytes) / double(KB * KB));
    return std::string("约 ") + megabytes + " MB";
}

std::string describeReply(const HttpReply& reply)
{
    const std::string status = "HTTP " + std::to_string(reply.status);
    switch (replyKind(reply)) {
    case ReplyKind::Empty:
        if (reply.body.empty())
            return "空回复（" + status + "）";
        return "空白回复（" + status + "，" + sizeText(reply.body.size()) + "）";
    case ReplyKind::WebPage:
        return "网页（" + status + "，" + sizeText(reply.body.size()) + "）";
    case ReplyKind::Json:
        return "JSON 回复（" + status + "，" + sizeText(reply.body.size()) + "）";
    case ReplyKind::Text:
        break;
    }
    return "一段文字（" + status + "，" + sizeText(reply.body.size()) + "）";
}

bool isTruthy(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
        // Only emptiness counts: the strings "0" and "false" are true.
        return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
        // [] and {} are false, but [0] is true, as elements are not examined.
        return !value.empty();
    }
    return false;
}

} // namespace WireFormat
