#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Query or form fields in the order they are added, form URL-encoded as the shop
// expects: a list goes out once per element under the same key, an absent value
// not at all.
class FormFields
{
public:
    FormFields() = default;
    FormFields(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    FormFields& add(const std::string& key, const std::string& value);
    FormFields& add(const std::string& key, const std::optional<std::string>& value);
    FormFields& add(const std::string& key, long long value);
    FormFields& addList(const std::string& key, const std::vector<std::string>& values);

    bool empty() const { return fields_.empty(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

    std::string encode() const;

    static std::string encodeComponent(const std::string& text);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};
