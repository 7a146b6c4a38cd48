#pragma once

#include "net/HttpMessage.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// How far the shop's clock is from the local one, read from the Date headers
// of replies the program gets anyway. A Date value is a whole second, stamped
// at some moment between the request leaving and its reply coming in, so each
// reply bounds the offset to a range a second and a round trip wide; every
// reply narrows the range to what all of them allow, most sharply when two
// replies straddle the moment the shop's seconds turn over.
class ShopClockOffset
{
public:
    // The shop's clock minus the local one, in milliseconds: at least `low`, at most `high`.
    struct Range
    {
        std::int64_t low = 0;
        std::int64_t high = 0;
        std::int64_t middle() const { return low + (high - low) / 2; }
        bool operator==(const Range&) const = default;
    };

    // One reply, its request sent and its reply received at these local times
    // (milliseconds since the Unix epoch). A reply without a Date it can read
    // tells nothing. A reply that agrees with none of the earlier ones (the
    // local clock was set, or another server of the shop runs apart) starts
    // the estimate afresh from itself.
    void add(std::int64_t sentMs, std::int64_t receivedMs, const HttpReply& reply);

    // What the replies so far allow; none before the first Date.
    std::optional<Range> range() const;

    // For the status line, when the local clock is about a second or more off
    // the shop's: how far, and that the start time still follows the local clock.
    std::optional<std::string> notice() const;

    // An HTTP date (RFC 9110: the preferred form and the two obsolete ones) in
    // seconds since the Unix epoch; none when it does not read as one or falls
    // outside the years 2000 to 2100.
    static std::optional<std::int64_t> parseHttpDate(const std::string& text);

    // Beyond this, in either direction, the clock is off enough to say so.
    static constexpr std::int64_t NOTICE_FROM_MS = 1000;

private:
    mutable std::mutex mutex_;
    std::optional<Range> range_;
};
