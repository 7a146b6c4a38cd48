#pragma once

#include "net/HttpMessage.h"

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

// The JSON reader's failure as a text that names where and what went wrong
// (nlohmann's exception id, the byte, the kind of fault), never what it read:
// nlohmann's own message quotes the reply ("last read: '…'"), which may hold
// a cookie value the shop echoed. `byte` is counted from the reply's start
// (1 is the first byte); 0 leaves the place out.
std::string jsonFault(const nlohmann::json::exception& error, std::size_t byte);

// What a reply is, at a glance, for a reply that cannot be read.
enum class ReplyKind
{
    Empty,   // nothing, or only white space
    WebPage, // HTML: a busy page, an error page, a login page
    Json,    // looks like JSON or JSONP, whether or not it parses
    Text,    // anything else
};
ReplyKind replyKind(const HttpReply& reply);

// A reply described, never quoted: "网页（HTTP 502，约 2 KB）", "空回复（HTTP 200）".
std::string describeReply(const HttpReply& reply);

// A size for people: "58 字节", "约 200 KB", "约 15.0 MB".
std::string sizeText(std::size_t bytes);

// JSON truth: false, null, 0, "", [] and {} are false; everything else is true.
bool isTruthy(const nlohmann::json& value);

} // namespace WireFormat
