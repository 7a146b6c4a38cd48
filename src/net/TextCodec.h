#pragma once

#include <string>

namespace TextCodec {

// Converts text in the named charset to UTF-8. An empty name or a UTF-8 name
// returns the bytes unchanged; so does a charset the system cannot convert.
// Bytes that do not decode are replaced, never dropped silently into garbage.
std::string toUtf8(const std::string& bytes, const std::string& charset);

} // namespace TextCodec
