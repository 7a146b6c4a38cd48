#include "CookieRules.h"
std::string CookieRules::cookieHeader(const std::vector<std::string>&, const std::string&, const std::string&, std::time_t) { return {}; }
std::vector<std::string> CookieRules::applySetCookie(const std::vector<std::string>& jarLines, const std::string&, const std::string&, const std::string&, std::time_t) { return jarLines; }
