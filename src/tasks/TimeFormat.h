#pragma once

#include <QDateTime>
#include <QString>

#include <string_view>

namespace TimeFormat {

// The local time of day in the status texts: hours on the 24-hour clock,
// minutes and seconds, two digits each. A fixed name ("DATA" for a time):
// do not correct it.
inline constexpr const char* DATA_FORMAT = "%H:%M:%S";

// Formats a date and time with a strftime-style pattern. Knows %Y %m %d %H %M %S
// and %%; every other character is copied as it is. Qt's own patterns would read
// letters such as "h" or "s" in the literal text as fields, strftime's do not.
inline QString format(const QDateTime& time, std::string_view pattern)
{
    const auto digits = [](int value, int width) {
        return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
    };
    QString text;
    std::size_t literal = 0; // start of the literal run not yet copied
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        QString field;
        switch (pattern[i + 1]) {
        case 'Y':
            field = digits(time.date().year(), 4);
            break;
        case 'm':
            field = digits(time.date().month(), 2);
            break;
        case 'd':
            field = digits(time.date().day(), 2);
            break;
        case 'H':
            field = digits(time.time().hour(), 2);
            break;
        case 'M':
            field = digits(time.time().minute(), 2);
            break;
        case 'S':
            field = digits(time.time().second(), 2);
            break;
        case '%':
            field = QStringLiteral("%");
            break;
        default:
            continue;
        }
        const std::string_view run = pattern.substr(literal, i - literal);
        text += QString::fromUtf8(run.data(), static_cast<qsizetype>(run.size())) + field;
        literal = ++i + 1;
    }
    const std::string_view rest = pattern.substr(literal);
    return text + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
}

// A time of day as the status texts show it.
inline QString timeOfDay(const QDateTime& time)
{
    return format(time, DATA_FORMAT);
}

} // namespace TimeFormat
