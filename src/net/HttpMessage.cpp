#include "net/HttpMessage.h"

#include "net/TextCodec.h"

#include <algorithm>
#include <cctype>

std::string HttpRequest::url() const
{
    return "https://" + host + target();
}

std::string HttpRequest::target() const
{
    if (query.empty())
        return path;
    return path + "?" + query.encode();
}

std::string HttpReply::charset() const
{
    std::string lower = contentType;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const auto pos = lower.find("charset=");
    if (pos == std::string::npos)
        return {};
    std::string value = lower.substr(pos + 8);
    const auto end = value.find_first_of("; \t");
    if (end != std::string::npos)
        value.resize(end);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    return value;
}

std::string HttpReply::text() const
{
    return TextCodec::toUtf8(body, charset());
}
