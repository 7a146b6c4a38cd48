#pragma once

#include <ctime>
#include <string>
#include <vector>

// STUB, replaced by the cookierules branch.
class CookieRules
{
public:
    static std::string cookieHeader(const std::vector<std::string>& jarLines, const std::string& host,
                                    const std::string& target, std::time_t now);
    static std::vector<std::string> applySetCookie(const std::vector<std::string>& jarLines,
                                                   const std::string& setCookieValue, const std::string& host,
                                                   const std::string& target, std::time_t now);
};
