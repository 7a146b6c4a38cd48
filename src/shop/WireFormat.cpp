/*
 * Builds text that requests carry and reads the JSON that comes back. parseJson strips a JSONP
 * wrapper and passes the rest to parsePlainJson, which accepts nothing around the JSON. Both
 * report unreadable text as a ShopError of kind Parse, so callers need not know the JSON library's
 * exceptions.
 */
#include "WireFormat.h"

#include "Clock.h"
#include "FormFields.h"
#include "ShopError.h"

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

nlohmann::json parseJson(const std::string& text)
{
    // For jQuery1234567({"a":1}) the braces are at 14 and 20, so the seven characters {"a":1} are
    // parsed. A reply holding only an array such as [1] has no brace and throws.
    const auto first = text.find('{');
    const auto last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first)
        throw ShopError(ShopError::Kind::Parse, "回复中没有 JSON 对象");
    return parsePlainJson(text.substr(first, last - first + 1));
}

nlohmann::json parsePlainJson(const std::string& text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ShopError(ShopError::Kind::Parse, std::string("回复不是有效的 JSON: ") + e.what());
    }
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
