#include "CookieJar.h"

#include <algorithm>
#include <sstream>

namespace {

constexpr const char* FILE_HEADER = "# Trovix cookie jar 1";
constexpr const char* HTTP_ONLY_PREFIX = "#HttpOnly_";

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // Empty fields are kept, so a cookie with an empty value still splits into seven parts.
    while (true) {
        const auto tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

bool isFlag(const std::string& text)
{
    return text == "TRUE" || text == "FALSE";
}

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::optional<CookieJar::Key> CookieJar::keyOf(const std::string& line)
{
    std::string_view view = line;
    if (view.starts_with(HTTP_ONLY_PREFIX))
        view.remove_prefix(std::char_traits<char>::length(HTTP_ONLY_PREFIX));
    else if (view.starts_with("#"))
        return std::nullopt;
    const auto parts = splitTabs(std::string(view));
    if (parts.size() != 7 || parts[0].empty() || !isFlag(parts[1]) || !isFlag(parts[3]) || !isNumber(parts[4]) ||
        parts[5].empty())
        return std::nullopt;
    return Key{parts[0], parts[2], parts[5]};
}

std::vector<std::string> CookieJar::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

void CookieJar::addLines(const std::vector<std::string>& lines)
{
    std::lock_guard lock(mutex_);
    for (const auto& line : lines)
        storeLocked(line);
}

void CookieJar::applyChanges(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    std::lock_guard lock(mutex_);
    for (const auto& line : before) {
        const auto key = keyOf(line);
        if (!key)
            continue;
        const bool kept = std::any_of(after.begin(), after.end(), [&](const std::string& other) {
            return keyOf(other) == key;
        });
        if (!kept)
            removeLocked(*key);
    }
    for (const auto& line : after) {
        if (std::find(before.begin(), before.end(), line) == before.end())
            storeLocked(line);
    }
}

std::optional<std::string> CookieJar::value(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        const auto key = keyOf(line);
        if (key && key->name == name)
            return line.substr(line.rfind('\t') + 1);
    }
    return std::nullopt;
}

void CookieJar::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::size_t CookieJar::size() const
{
    std::lock_guard lock(mutex_);
    return lines_.size();
}

void CookieJar::storeLocked(const std::string& line)
{
    const auto key = keyOf(line);
    if (!key)
        return;
    for (auto& existing : lines_) {
        if (keyOf(existing) == key) {
            existing = line;
            return;
        }
    }
    lines_.push_back(line);
}

void CookieJar::removeLocked(const Key& key)
{
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [&](const std::string& line) { return keyOf(line) == key; }),
                 lines_.end());
}

std::string CookieJar::serialize(const std::vector<std::string>& lines)
{
    std::string out = FILE_HEADER;
    out += '\n';
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

std::optional<std::vector<std::string>> CookieJar::deserialize(const std::string& bytes)
{
    std::istringstream in(bytes);
    std::string line;
    if (!std::getline(in, line) || line != FILE_HEADER)
        return std::nullopt;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // One bad line rejects the whole text rather than loading part of a jar.
        if (!keyOf(line))
            return std::nullopt;
        lines.push_back(line);
    }
    // serialize ends every line with a newline, so a last line without one is incomplete.
    if (!bytes.empty() && bytes.back() != '\n')
        return std::nullopt; // cut off while being written
    return lines;
}
