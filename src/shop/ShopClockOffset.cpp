#include "shop/ShopClockOffset.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

// No reply of the shop's was stamped before 2000 or will be after 2100. A date
// outside says nothing about its clock, and a year such as 2147483647 would
// overflow the milliseconds the offset is counted in.
constexpr std::int64_t EARLIEST = 946684800; // 2000-01-01 00:00:00 UTC
constexpr std::int64_t LATEST = 4133980799;  // 2100-12-31 23:59:59 UTC

std::optional<std::string> headerValue(const HttpReply& reply, const char* name)
{
    for (const auto& [key, value] : reply.headers)
        if (::strcasecmp(key.c_str(), name) == 0)
            return value;
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> ShopClockOffset::parseHttpDate(const std::string& text)
{
    // libcurl's reader takes all three forms a recipient has to accept.
    const time_t seconds = curl_getdate(text.c_str(), nullptr);
    if (seconds == -1 || seconds < EARLIEST || seconds > LATEST)
        return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

void ShopClockOffset::add(std::int64_t sentMs, std::int64_t receivedMs, const HttpReply& reply)
{
    const auto header = headerValue(reply, "Date");
    if (!header || receivedMs < sentMs)
        return;
    const auto date = parseHttpDate(*header);
    if (!date)
        return;
    // The shop read its clock as `date` to `date` + 1 s at some local moment from `sentMs` to `receivedMs`.
    const std::int64_t dateMs = *date * 1000;
    const Range fromThis{dateMs - receivedMs, dateMs + 1000 - sentMs};

    std::lock_guard lock(mutex_);
    if (range_) {
        const Range both{std::max(range_->low, fromThis.low), std::min(range_->high, fromThis.high)};
        if (both.low <= both.high) {
            range_ = both;
            return;
        }
    }
    range_ = fromThis;
}

std::optional<ShopClockOffset::Range> ShopClockOffset::range() const
{
    std::lock_guard lock(mutex_);
    return range_;
}

std::optional<std::string> ShopClockOffset::notice() const
{
    const auto known = range();
    if (!known)
        return std::nullopt;
    const std::int64_t offset = known->middle();
    if (std::llabs(offset) < NOTICE_FROM_MS)
        return std::nullopt;
    // Ahead of the shop's clock is "快", behind it "慢".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(std::llabs(offset)) / 1000.0);
    return std::string("本机时间比京东服务器") + (offset > 0 ? "慢 " : "快 ") + seconds +
           " 秒，开始时间以本机时间为准";
}
