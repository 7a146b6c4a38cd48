#include "shop/SecretScrubber.h"

#include <algorithm>

namespace {

constexpr std::size_t NONE = std::string::npos;
constexpr char32_t LAST_CODE_POINT = 0x10FFFF;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool startsWithIgnoringCase(const std::string& text, std::size_t at, const std::string& word)
{
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[at + i]) != lower(word[i]))
            return false;
    }
    return true;
}

// The value of the four hexadecimal digits after `prefix` ("\u" or "%u") at
// `at`, and where they end; none when they are not there.
std::size_t codeUnitEnd(const std::string& text, std::size_t at, const char* prefix, char32_t value)
{
    if (text.size() < at + 6 || text[at] != prefix[0] || text[at + 1] != prefix[1])
        return NONE;
    char32_t read = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return NONE;
        read = read * 16 + static_cast<char32_t>(digit);
    }
    return read == value ? at + 6 : NONE;
}

// "\uXXXX" of JSON and "%uXXXX" of JavaScript's escape(): one code unit of
// UTF-16, two for a character beyond the first plane.
std::size_t utf16EscapeEnd(const std::string& text, std::size_t at, const char* prefix, char32_t codePoint)
{
    if (codePoint <= 0xFFFF)
        return codeUnitEnd(text, at, prefix, codePoint);
    const char32_t offset = codePoint - 0x10000;
    const std::size_t high = codeUnitEnd(text, at, prefix, 0xD800 + (offset >> 10));
    if (high == NONE)
        return NONE;
    return codeUnitEnd(text, high, prefix, 0xDC00 + (offset & 0x3FF));
}

// JavaScript's escape() writes a character below 256 as one "%XX", not as its UTF-8 bytes.
std::size_t latin1EscapeEnd(const std::string& text, std::size_t at, char32_t codePoint)
{
    if (codePoint < 0x80 || codePoint > 0xFF || text.size() < at + 3 || text[at] != '%' ||
        hexValue(text[at + 1]) < 0 || hexValue(text[at + 2]) < 0)
        return NONE;
    return static_cast<char32_t>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2])) == codePoint ? at + 3
                                                                                                    : NONE;
}

// "&#64;", "&#x40;": the semicolon may be left out, as HTML allows.
std::size_t numericReferenceEnd(const std::string& text, std::size_t at, char32_t codePoint)
{
    if (text.compare(at, 2, "&#") != 0)
        return NONE;
    std::size_t end = at + 2;
    const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
    if (hex)
        ++end;
    const std::size_t digits = end;
    char32_t value = 0;
    for (; end < text.size(); ++end) {
        const int digit =
            hex ? hexValue(text[end]) : (text[end] >= '0' && text[end] <= '9' ? text[end] - '0' : -1);
        if (digit < 0)
            break;
        if (value <= LAST_CODE_POINT)
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    }
    if (end == digits || value != codePoint)
        return NONE;
    if (end < text.size() && text[end] == ';')
        ++end;
    return end;
}

std::size_t namedReferenceEnd(const std::string& text, std::size_t at, char32_t codePoint)
{
    static const struct
    {
        char32_t codePoint;
        const char* reference;
    } references[] = {{U'&', "&amp;"},  {U'<', "&lt;"},    {U'>', "&gt;"},
                      {U'"', "&quot;"}, {U'\'', "&apos;"}, {U'\u00A0', "&nbsp;"}};
    for (const auto& named : references)
        if (named.codePoint == codePoint && startsWithIgnoringCase(text, at, named.reference))
            return at + std::char_traits<char>::length(named.reference);
    return NONE;
}

// JSON's two-character escapes, and JavaScript's "\'".
std::size_t shortEscapeEnd(const std::string& text, std::size_t at, char32_t codePoint)
{
    static const struct
    {
        char32_t codePoint;
        char escape;
    } escapes[] = {{U'"', '"'},  {U'\\', '\\'}, {U'/', '/'},  {U'\'', '\''}, {U'\b', 'b'},
                   {U'\f', 'f'}, {U'\n', 'n'},  {U'\r', 'r'}, {U'\t', 't'}};
    if (text.size() < at + 2 || text[at] != '\\')
        return NONE;
    for (const auto& escape : escapes)
        if (escape.codePoint == codePoint && text[at + 1] == escape.escape)
            return at + 2;
    return NONE;
}

// The characters of a UTF-8 text with their code points.
struct Decoded
{
    std::size_t length = 1;
    char32_t codePoint = 0;
    bool wellFormed = false;
};

Decoded decodeAt(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {1, lead, true};
    std::size_t length = 0;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return {};
    }
    if (at + length > text.size())
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return {};
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are no characters.
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    if (overlong || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > LAST_CODE_POINT)
        return {};
    return {length, codePoint, true};
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 &&
            hexValue(text[at + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

void keepDistinct(std::vector<std::size_t>& positions)
{
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

} // namespace

void SecretScrubber::addPassword(const std::string& typed, const std::string& asSent)
{
    add(typed);
    if (asSent != typed)
        add(asSent);
}

void SecretScrubber::addCookieValue(const std::string& value)
{
    if (value.size() < SHORTEST_COOKIE_VALUE)
        return;
    add(value);
    if (const std::string decoded = percentDecoded(value);
        decoded != value && decoded.size() >= SHORTEST_COOKIE_VALUE)
        add(decoded);
}

void SecretScrubber::add(const std::string& secret)
{
    if (secret.empty())
        return;
    Secret units;
    for (std::size_t at = 0; at < secret.size();) {
        const Decoded character = decodeAt(secret, at);
        units.push_back({secret.substr(at, character.length), character.codePoint, character.wellFormed});
        at += character.length;
    }
    secrets_.push_back(std::move(units));
}

std::size_t SecretScrubber::occurrenceEnd(const Secret& secret, const std::string& text, std::size_t at)
{
    // Every form of a character starts with the character itself or with one of these.
    const char first = text[at];
    if (first != secret.front().bytes.front() && first != '%' && first != '&' && first != '\\' &&
        first != '+')
        return at;

    std::vector<std::size_t> positions{at};
    std::vector<std::size_t> next;
    std::vector<std::size_t> byteStarts;
    std::vector<std::size_t> byteEnds;
    for (const Unit& unit : secret) {
        next.clear();
        for (const std::size_t from : positions) {
            // The bytes, each as it is or percent-encoded.
            byteStarts.assign({from});
            for (const char byte : unit.bytes) {
                byteEnds.clear();
                for (const std::size_t q : byteStarts) {
                    if (q < text.size() && text[q] == byte)
                        byteEnds.push_back(q + 1);
                    if (byte == ' ' && q < text.size() && text[q] == '+')
                        byteEnds.push_back(q + 1);
                    if (q + 3 <= text.size() && text[q] == '%' && hexValue(text[q + 1]) >= 0 &&
                        hexValue(text[q + 2]) >= 0 &&
                        static_cast<char>(hexValue(text[q + 1]) * 16 + hexValue(text[q + 2])) == byte)
                        byteEnds.push_back(q + 3);
                }
                byteStarts.swap(byteEnds);
            }
            next.insert(next.end(), byteStarts.begin(), byteStarts.end());
            if (!unit.wellFormed || from >= text.size())
                continue;
            for (const std::size_t end :
                 {utf16EscapeEnd(text, from, "\\u", unit.codePoint),
                  utf16EscapeEnd(text, from, "%u", unit.codePoint),
                  latin1EscapeEnd(text, from, unit.codePoint),
                  numericReferenceEnd(text, from, unit.codePoint),
                  namedReferenceEnd(text, from, unit.codePoint), shortEscapeEnd(text, from, unit.codePoint)})
                if (end != NONE)
                    next.push_back(end);
        }
        keepDistinct(next);
        positions.swap(next);
        if (positions.empty())
            return at;
    }
    return positions.back();
}

std::string SecretScrubber::scrub(const std::string& text) const
{
    if (secrets_.empty())
        return text;
    std::string out;
    std::size_t copied = 0;
    std::size_t maskFrom = NONE;
    std::size_t maskTo = 0;
    const auto mask = [&] {
        out.append(text, copied, maskFrom - copied);
        out += MASK;
        copied = maskTo;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t end = at;
        for (const Secret& secret : secrets_)
            end = std::max(end, occurrenceEnd(secret, text, at));
        if (end == at)
            continue;
        if (maskFrom != NONE && at <= maskTo) {
            maskTo = std::max(maskTo, end);
            continue;
        }
        if (maskFrom != NONE)
            mask();
        maskFrom = at;
        maskTo = end;
    }
    if (maskFrom != NONE)
        mask();
    out.append(text, copied);
    return out;
}
