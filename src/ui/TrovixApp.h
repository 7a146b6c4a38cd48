#pragma once

#include "TimeFormat.h"

#include <QString>

// The slider labels; the slider's value takes the place of {0}.
inline constexpr const char* NUM_LABEL_FORMAT = "商品购买数量[{0}]个";
inline constexpr const char* STOCK_LABEL_FORMAT = "库存查询间隔[{0}]秒";

// The time of day in the purchase texts. The workers format with it through
// TimeFormat, which keeps the value, so that they need nothing from the window.
inline constexpr const char* DATA_FORMAT = TimeFormat::DATA_FORMAT;

// A label format with its {0} filled in.
inline QString fillFormat(const char* format, int value)
{
    return QString::fromUtf8(format).replace(QStringLiteral("{0}"), QString::number(value));
}
