#pragma once

#include <QString>
#include <QtTest>

// Which of the window's two buttons can be pressed.
enum class Buttons
{
    StartOnly, // ready: nothing runs
    EndOnly,   // a login or a purchase is under way
    Neither,   // the window waits for an order's outcome before it closes
    Both,      // never meant to be seen
};

inline char* toString(Buttons buttons)
{
    switch (buttons) {
    case Buttons::StartOnly:
        return qstrdup("Start enabled, End disabled");
    case Buttons::EndOnly:
        return qstrdup("End enabled, Start disabled");
    case Buttons::Neither:
        return qstrdup("both disabled");
    case Buttons::Both:
        return qstrdup("both enabled");
    }
    return qstrdup("?");
}

// What the user reads off the window at a glance: the buttons and the status
// line's whole text. Compared as one, so that a failure shows both.
struct WindowState
{
    WindowState(Buttons buttons, QString status) : buttons(buttons), status(std::move(status)) {}

    Buttons buttons;
    QString status;

    friend bool operator==(const WindowState&, const WindowState&) = default;
};

inline char* toString(const WindowState& state)
{
    const QString text =
        QStringLiteral("%1; status \"%2\"")
            .arg(QString::fromLatin1(QScopedArrayPointer<char>(toString(state.buttons)).data()),
                 state.status);
    return qstrdup(text.toUtf8().constData());
}
