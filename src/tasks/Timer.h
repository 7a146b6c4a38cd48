#pragma once

#include <QDateTime>
#include <QString>

class Clock;

// Holds the calling thread until a local start time has come.
class Timer
{
public:
    // `buyTime` in the form "yyyy-MM-dd HH:mm:ss". Throws std::invalid_argument
    // for a text that is not a valid date and time of that form.
    explicit Timer(const QString& buyTime, double sleepInterval = 0.5);
    Timer(const QString& buyTime, double sleepInterval, Clock& clock);

    // Returns once the local clock reads at or after the start time. Cannot be cancelled.
    void start();

    QDateTime buy_time;
    double sleepInterval;

private:
    Clock& clock_;
};
