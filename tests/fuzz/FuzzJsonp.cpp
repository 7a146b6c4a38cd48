// JSONP unwrapping and plain JSON parsing (WireFormat::parseJson,
// parsePlainJson), and the truth test the readers apply to what they find.
#include "FuzzInput.h"
#include "shop/ShopError.h"
#include "shop/WireFormat.h"

#include <cstdlib>

namespace {

void walk(const nlohmann::json& value)
{
    WireFormat::isTruthy(value);
    if (value.is_object() || value.is_array())
        for (const auto& element : value)
            WireFormat::isTruthy(element);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = FuzzInput::text(data, size);
    try {
        const nlohmann::json value = WireFormat::parseJson(text);
        // The stretch from "{" to "}" can only ever be an object.
        if (!value.is_object())
            std::abort();
        walk(value);
    } catch (const ShopError&) {
    }
    try {
        walk(WireFormat::parsePlainJson(text));
    } catch (const ShopError&) {
    }
    return 0;
}
