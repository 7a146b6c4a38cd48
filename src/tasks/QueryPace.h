#pragma once

#include "shop/Session.h"

#include <functional>

// The wait before the next stock query: the user's polling interval, unless
// the stock service asked for fewer queries. What it asks in Retry-After is
// waited (never more than LONGEST_ASKED, never less than the interval); a
// "too many requests" without it doubles the last wait, up to
// LONGEST_DOUBLED, a little more at random below that, so that many copies
// of the program throttled at one moment do not all come back in the same
// second. The first reply that asks nothing returns to the interval.
class QueryPace
{
public:
    // `random`: uniform in [0, 1); none: the system's generator.
    explicit QueryPace(int intervalSeconds, std::function<double()> random = {});

    // The wait after a pass whose stock reply asked `pace` (a default one: it
    // asked nothing, or no reply came), in seconds.
    double next(const StockPace& pace);
    // Whether the latest wait is the shop's and not the user's.
    bool slowed() const { return slowed_; }

    static constexpr double LONGEST_ASKED = 300;
    static constexpr double LONGEST_DOUBLED = 60;
    // At most this share of a doubled wait is added at random.
    static constexpr double SPREAD = 0.2;

private:
    double interval_;
    double last_;
    bool slowed_ = false;
    std::function<double()> random_;
};
