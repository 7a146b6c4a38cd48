#pragma once

#include "tasks/TimeFormat.h"

#include <QString>

#include <sys/prctl.h>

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

// The process holds the user's login cookies and payment password: no core file
// of it, and no other process of the user may read its memory or attach to it.
// First thing in the programs' main, before any secret is read. Sanitizer builds
// keep their dumps: their reports and the leak check need them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TROVIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TROVIX_SANITIZED 1
#endif
#endif

inline void keepMemoryPrivate()
{
#ifndef TROVIX_SANITIZED
    ::prctl(PR_SET_DUMPABLE, 0);
#endif
}
