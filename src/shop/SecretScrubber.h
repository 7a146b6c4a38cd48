#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Takes the user's secrets out of a text before it leaves the program's memory
// (the status line and the clipboard, the run record and its log file, a
// notification): every occurrence becomes MASK.
//
// A shop may echo what it was sent in another form than it was sent in, and a
// page or a JSON reply may write any character of it in its own way. So each
// character of a secret is found as it is or written in any of the forms a
// text can carry it in, mixed freely within one occurrence: percent-encoded
// ("%40", "+" for a space, "%u4F60"), JSON-escaped ("\u0040", "\"") or as an
// HTML character reference (named, decimal or hexadecimal).
//
// Occurrences that overlap or touch are masked as one: no character of any of
// them is left.
class SecretScrubber
{
public:
    static constexpr const char* MASK = "***";
    // A cookie value shorter than this (a flag, a count) would blot out
    // ordinary words; a login token or ticket is never that short. The payment
    // password is masked whatever its length.
    static constexpr std::size_t SHORTEST_COOKIE_VALUE = 6;

    // The payment password as typed, and as the order's form carries it
    // before the form's own URL encoding.
    void addPassword(const std::string& typed, const std::string& asSent);
    // A value of the session's cookie jar, as the jar holds it; also masked
    // percent-decoded.
    void addCookieValue(const std::string& value);

    std::string scrub(const std::string& text) const;

private:
    // One character of a secret: its UTF-8 bytes and code point. A byte that
    // starts no well-formed character is a unit of its own, found only as
    // itself or percent-encoded.
    struct Unit
    {
        std::string bytes;
        char32_t codePoint = 0;
        bool wellFormed = false;
    };
    using Secret = std::vector<Unit>;

    void add(const std::string& secret);
    // Where the longest occurrence of `secret` that starts at `at` ends; `at` itself: none.
    static std::size_t occurrenceEnd(const Secret& secret, const std::string& text, std::size_t at);

    std::vector<Secret> secrets_;
};
