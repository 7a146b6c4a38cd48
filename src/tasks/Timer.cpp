#include "Timer.h"

#include "Clock.h"

#include <stdexcept>

Timer::Timer(const QString& buyTime, double sleepInterval) : Timer(buyTime, sleepInterval, Clock::system()) {}

Timer::Timer(const QString& buyTime, double sleepInterval, Clock& clock)
    : sleepInterval(sleepInterval), clock_(clock)
{
    (void)buyTime;
    throw std::invalid_argument("not built yet");
}

void Timer::start() {}
