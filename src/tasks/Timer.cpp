#include "tasks/Timer.h"

#include "shop/Clock.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

QDateTime parseStartTime(const QString& text)
{
    // ASCII digits only, each field at its full width, nothing before or after.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        throw std::invalid_argument("开始时间的格式不对: " + text.toStdString());

    const auto field = [&match](int index) { return match.capturedView(index).toInt(); };
    const QDate date(field(1), field(2), field(3));
    const QTime time(field(4), field(5), field(6));
    if (!date.isValid() || !time.isValid())
        throw std::invalid_argument("开始时间不存在: " + text.toStdString());
    return QDateTime(date, time);
}

// Compares local wall time as the user reads it, date and time of day, so a
// start time inside a daylight-saving gap still comes once the clock passes it.
bool atOrAfter(const QDateTime& now, const QDateTime& start)
{
    if (now.date() != start.date())
        return now.date() > start.date();
    return now.time() >= start.time();
}

// Milliseconds from `now` to `start` as the clock's faces read them, date and
// time of day, counting across a daylight-saving change as if there were none:
// only ever used for the last half second, which no change falls inside.
qint64 msecsLeft(const QDateTime& now, const QDateTime& start)
{
    const QDateTime from(now.date(), now.time(), Qt::UTC);
    const QDateTime to(start.date(), start.time(), Qt::UTC);
    return from.msecsTo(to);
}

} // namespace

Timer::Timer(const QString& buyTime, double sleepInterval) : Timer(buyTime, sleepInterval, Clock::system()) {}

Timer::Timer(const QString& buyTime, double sleepInterval, Clock& clock)
    : buy_time(parseStartTime(buyTime)), sleepInterval(sleepInterval), clock_(clock)
{
}

void Timer::start()
{
    // The end of the wait is not worked out in advance: a clock set forward or
    // back takes effect at the next look, never more than `sleepInterval` away.
    // The last sleep ends at the start time itself, on the wall clock.
    const qint64 step = std::llround(sleepInterval * 1000.0);
    for (QDateTime now = clock_.now(); !atOrAfter(now, buy_time); now = clock_.now()) {
        // An interrupted clock no longer sleeps; looking on would spin until the start time.
        if (clock_.interrupted())
            return;
        if (watch_) {
            watch_(std::chrono::milliseconds(msecsLeft(now, buy_time)));
            now = clock_.now();
            if (atOrAfter(now, buy_time) || clock_.interrupted())
                return;
        }
        const qint64 left = msecsLeft(now, buy_time);
        if (prepare_ && left <= prepareAhead_.count())
            prepare_();
        const qint64 wake = now.toMSecsSinceEpoch() + std::clamp<qint64>(left, 1, step);
        if (left <= step)
            clock_.sleepUntilExactly(wake); // the start time itself
        else
            clock_.sleepUntil(wake);
    }
}

bool Timer::startsWithin(std::chrono::seconds ahead) const
{
    const QDateTime now = clock_.now();
    return atOrAfter(now, buy_time) || msecsLeft(now, buy_time) <= std::chrono::milliseconds(ahead).count();
}

void Timer::prepareAhead(std::chrono::seconds ahead, std::function<void()> prepare)
{
    prepareAhead_ = ahead;
    prepare_ = std::move(prepare);
}

void Timer::watchWhileWaiting(std::function<void(std::chrono::milliseconds)> watch)
{
    watch_ = std::move(watch);
}
