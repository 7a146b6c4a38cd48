#include "net/CookieJar.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

constexpr const char* FILE_HEADER = "# Trovix cookie jar 1";
constexpr const char* HTTP_ONLY_PREFIX = "#HttpOnly_";

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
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
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expiry 0 is a session cookie, which never expires while the program runs.
bool expiredAt(const std::string& line, long long now)
{
    const auto parts = splitTabs(line);
    if (parts.size() != 7)
        return false;
    const long long expiry = std::strtoll(parts[4].c_str(), nullptr, 10);
    return expiry != 0 && expiry <= now;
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
    if (parts.size() != 7 || parts[0].empty() || !isFlag(parts[1]) || !isFlag(parts[3]) ||
        !isNumber(parts[4]) || parts[5].empty())
        return std::nullopt;
    return Key{parts[0], parts[2], parts[5]};
}

std::vector<std::string> CookieJar::lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(entries_.size());
    for (const auto& entry : entries_)
        lines.push_back(entry.line);
    return lines;
}

std::vector<std::string> CookieJar::lines(std::uint64_t& version) const
{
    std::lock_guard lock(mutex_);
    version = version_;
    std::vector<std::string> lines;
    lines.reserve(entries_.size());
    for (const auto& entry : entries_)
        lines.push_back(entry.line);
    return lines;
}

std::uint64_t CookieJar::version() const
{
    std::lock_guard lock(mutex_);
    return version_;
}

void CookieJar::addLines(const std::vector<std::string>& lines)
{
    std::lock_guard lock(mutex_);
    for (const auto& line : lines)
        if (auto key = keyOf(line))
            storeLocked(std::move(*key), line);
}

std::optional<std::uint64_t> CookieJar::applyChanges(const std::vector<std::string>& before,
                                                     const std::vector<std::string>& after,
                                                     std::uint64_t seenVersion)
{
    // Parsed once, outside the lock. A cookie the reply expired may still be
    // in libcurl's list until its next look: it counts as gone.
    const auto now = static_cast<long long>(std::time(nullptr));
    std::vector<Key> afterKeys;
    afterKeys.reserve(after.size());
    KeySet kept;
    for (const auto& line : after) {
        const auto key = keyOf(line);
        afterKeys.push_back(key && !expiredAt(line, now) ? *key : Key{});
        if (!afterKeys.back().name.empty())
            kept.insert(afterKeys.back());
    }
    KeySet gone;
    for (const auto& line : before)
        if (const auto key = keyOf(line); key && !kept.contains(*key))
            gone.insert(*key);
    const std::unordered_set<std::string> unchanged(before.begin(), before.end());

    std::lock_guard lock(mutex_);
    const bool inStep = version_ == seenVersion;
    removeLocked(gone);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (!afterKeys[i].name.empty() && !unchanged.contains(after[i]))
            storeLocked(afterKeys[i], after[i]);
    }
    if (!inStep)
        return std::nullopt;
    return version_;
}

std::optional<std::string> CookieJar::value(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    const Entry* latest = nullptr;
    for (const auto& entry : entries_)
        if (entry.key.name == name && (!latest || entry.setAt > latest->setAt))
            latest = &entry;
    if (!latest)
        return std::nullopt;
    return latest->line.substr(latest->line.rfind('\t') + 1);
}

void CookieJar::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    places_.clear();
    ++version_;
}

std::size_t CookieJar::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t CookieJar::KeyHash::operator()(const Key& key) const
{
    const std::hash<std::string> hash;
    return hash(key.domain) ^ (hash(key.path) * 31) ^ (hash(key.name) * 1031);
}

void CookieJar::storeLocked(Key key, const std::string& line)
{
    ++version_;
    if (const auto place = places_.find(key); place != places_.end()) {
        Entry& entry = entries_[place->second];
        entry.line = line;
        entry.setAt = version_;
        return;
    }
    places_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), line, version_});
}

// In one pass, the order of the others kept.
void CookieJar::removeLocked(const KeySet& keys)
{
    const auto gone = std::remove_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return keys.contains(entry.key); });
    if (gone == entries_.end())
        return;
    entries_.erase(gone, entries_.end());
    places_.clear();
    for (std::size_t at = 0; at < entries_.size(); ++at)
        places_.emplace(entries_[at].key, at);
    ++version_;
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
        if (!keyOf(line))
            return std::nullopt;
        lines.push_back(line);
    }
    if (!bytes.empty() && bytes.back() != '\n')
        return std::nullopt; // cut off while being written
    return lines;
}
