#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The session's cookies, shared by every thread that makes requests in the
// session. The cookie rules themselves (domain, path, secure, expiry) are
// libcurl's: each request seeds a private libcurl cookie engine from this jar
// and hands back what the replies changed. Each cookie is held as libcurl's
// Netscape line, which carries all its attributes.
//
// Every access takes the jar's lock, so one thread's change is seen whole or
// not at all by another.
class CookieJar
{
public:
    // The whole jar as Netscape lines, in the order the cookies came in.
    std::vector<std::string> lines() const;
    // The same, with the version of the jar they were read at.
    std::vector<std::string> lines(std::uint64_t& version) const;

    // Grows with every change, so that a libcurl handle can tell whether the
    // cookies it holds are still the jar's.
    std::uint64_t version() const;

    // Adds each cookie, replacing one of the same domain, path and name.
    void addLines(const std::vector<std::string>& lines);

    // Applies what one request changed: cookies that are new or different in
    // `after` are stored, cookies of `before` missing from `after` are removed.
    // When the jar was still at `seenVersion` (no other change came in
    // between), the jar now holds exactly `after`: gives its new version.
    std::optional<std::uint64_t> applyChanges(const std::vector<std::string>& before,
                                              const std::vector<std::string>& after,
                                              std::uint64_t seenVersion);

    // The value of the cookie with this name that was set most recently,
    // whatever its domain and path: a login that could not be tested keeps an
    // old scan token beside the one a new QR image set.
    std::optional<std::string> value(const std::string& name) const;

    void clear();
    std::size_t size() const;

    // The file form of the jar, and back. A text that does not decode gives none.
    static std::string serialize(const std::vector<std::string>& lines);
    static std::optional<std::vector<std::string>> deserialize(const std::string& bytes);

    // A Netscape line's domain, path and name; none for a line that is not one.
    struct Key
    {
        std::string domain, path, name;
        bool operator==(const Key&) const = default;
    };
    static std::optional<Key> keyOf(const std::string& line);

private:
    struct Entry
    {
        Key key;
        std::string line;
        std::uint64_t setAt = 0; // the jar's version when the line was stored
    };

    struct KeyHash
    {
        std::size_t operator()(const Key& key) const;
    };
    using KeySet = std::unordered_set<Key, KeyHash>;

    void storeLocked(Key key, const std::string& line);
    void removeLocked(const KeySet& keys);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    // Where each key's entry is in entries_: a jar a shop filled with thousands
    // of cookies must not cost a look at each for each one stored.
    std::unordered_map<Key, std::size_t, KeyHash> places_;
    std::uint64_t version_ = 0;
};
