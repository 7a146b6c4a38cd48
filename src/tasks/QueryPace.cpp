#include "tasks/QueryPace.h"

#include <QRandomGenerator>

#include <algorithm>

QueryPace::QueryPace(int intervalSeconds, std::function<double()> random)
    : interval_(intervalSeconds), last_(intervalSeconds), random_(std::move(random))
{
    if (!random_)
        random_ = [] { return QRandomGenerator::global()->generateDouble(); };
}

double QueryPace::next(const StockPace& pace)
{
    slowed_ = pace.slowDown();
    if (!slowed_) {
        last_ = interval_;
        return interval_;
    }
    if (pace.retryAfter) {
        last_ = std::clamp(static_cast<double>(pace.retryAfter->count()), interval_, LONGEST_ASKED);
        return last_;
    }
    // Doubled from what the last wait was meant to be, so that the spread
    // never adds up from one wait to the next.
    last_ = std::min(2 * last_, LONGEST_DOUBLED);
    return std::min(last_ * (1 + SPREAD * random_()), LONGEST_DOUBLED);
}
