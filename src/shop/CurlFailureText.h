#pragma once

#include <string>

class TransferError;

// A failed transfer as the user reads it: libcurl's text for a common failure,
// said in Chinese, keeps libcurl's own words in brackets for whoever has to
// look it up; any other text is left as it is.
namespace CurlFailureText {

std::string inChinese(const std::string& reason);
// What the user reads of a request that got no whole reply.
std::string inChinese(const TransferError& error);

} // namespace CurlFailureText
