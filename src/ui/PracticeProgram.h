#pragma once

#include "practice/PracticeShop.h"
#include "ui/MemoryCredentialStore.h"
#include "ui/TrovixUI.h"

#include <QString>

#include <memory>

class Clock;

// The practice program: the real window, workers and Session against the
// practice shop, which runs inside the program. It keeps its files in its own
// program directory and the payment password and the push target in memory, so it never touches
// the real program's settings, login or credential store entry.
class PracticeProgram
{
public:
    static constexpr const char* TITLE = "Trovix 练习模式";

    // The program passes nothing: the system clock and
    // PracticeShop::programDirectory(). Throws std::runtime_error when the
    // practice shop cannot start.
    explicit PracticeProgram(Clock* clock = nullptr, const QString& programDir = {});

    PracticeProgram(const PracticeProgram&) = delete;
    PracticeProgram& operator=(const PracticeProgram&) = delete;

    TrovixUI& window() { return *window_; }
    const PracticeShop& shop() const { return shop_; }

private:
    PracticeShop shop_;
    MemoryCredentialStore credentials_;
    MemoryCredentialStore pushCredentials_;
    std::unique_ptr<TrovixUI> window_;
};
