#include "net/FormFields.h"

FormFields& FormFields::add(const std::string& key, const std::string& value)
{
    fields_.emplace_back(key, value);
    return *this;
}

FormFields& FormFields::add(const std::string& key, const std::optional<std::string>& value)
{
    if (value)
        fields_.emplace_back(key, *value);
    return *this;
}

FormFields& FormFields::add(const std::string& key, long long value)
{
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}

FormFields& FormFields::addList(const std::string& key, const std::vector<std::string>& values)
{
    for (const auto& value : values)
        fields_.emplace_back(key, value);
    return *this;
}

std::string FormFields::encode() const
{
    std::string out;
    for (const auto& [key, value] : fields_) {
        if (!out.empty())
            out += '&';
        out += encodeComponent(key);
        out += '=';
        out += encodeComponent(value);
    }
    return out;
}

std::string FormFields::encodeComponent(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}
