#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class Clock;

// The small conventions every request to the shop follows.
namespace WireFormat {

// Milliseconds since the epoch as whole decimal text (13 digits today).
std::string timestamp(const Clock& clock);

// "jQuery" and a random number from 1000000 to 9999999, drawn anew each call.
std::string callbackName();

// "https://host/path", the path given with its leading slash.
std::string httpsUrl(const std::string& host, const std::string& path);

// Percent-encodes text typed by the user so that it stays one path segment:
// it cannot add a path, a query or a header line. Digits and letters pass unchanged.
std::string pathSegment(const std::string& text);

// The JSON object that runs from the first "{" to the last "}" of the text,
// which strips a JSONP wrapper. Throws ShopError (Parse) when there is none.
nlohmann::json parseJson(const std::string& text);

// Parses the whole text as one JSON document. Throws ShopError (Parse).
nlohmann::json parsePlainJson(const std::string& text);

// JSON truth: false, null, 0, "", [] and {} are false; everything else is true.
bool isTruthy(const nlohmann::json& value);

} // namespace WireFormat
