#pragma once

#include "support/WindowState.h"
#include "ui/TrovixUI.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QAbstractButton;

// Drives the program's window as its user does, for a test: finds its
// widgets, presses Start and End, reads the buttons and the status line, and
// waits for a state of the window, never for a fixed time.
//
// A wait returns whether its condition came within the limit; one that did
// not writes to the test's output what the window showed instead, so that
// `QVERIFY(window.waitForStatus(...))` fails with the reason.
class WindowDriver
{
public:
    static constexpr std::chrono::milliseconds DEFAULT_WAIT{15000};

    explicit WindowDriver(std::chrono::milliseconds waitLimit = DEFAULT_WAIT);
    explicit WindowDriver(TrovixUI& ui, std::chrono::milliseconds waitLimit = DEFAULT_WAIT);
    ~WindowDriver();

    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    // The window driven from now on (none: no window).
    void drive(TrovixUI* ui);
    TrovixUI& ui() const;
    std::chrono::milliseconds waitLimit() const { return waitLimit_; }

    // A field, button or label by the name of its member ("skuEdit",
    // "startButton", "infoLabel", ...), else a child by its object name; null
    // when there is none.
    QWidget* widget(const QString& name) const;
    template <class Widget> Widget* child(const QString& objectName) const;

    // Presses with the mouse, as the user does.
    void start() const;
    void end() const;
    static void click(QAbstractButton* button);
    // Makes the window the active one and waits until it is.
    bool activate() const;

    Buttons buttons() const;
    // The buttons and the status line's whole text.
    WindowState state() const;
    // The status line's whole text (the label may show it cut to fit).
    QString status() const;
    bool qrCodeShown() const;

    bool waitFor(const std::function<bool()>& condition, const QString& what) const;
    bool waitForState(const WindowState& state) const;
    bool waitForButtons(Buttons buttons) const;
    bool waitForStatus(const QString& status) const;
    bool waitForStatusStartingWith(const QString& start) const;
    bool waitForStatusEndingWith(const QString& end) const;
    bool waitForStatusContaining(const QString& part) const;
    bool waitForQrCode(bool shown) const;
    // A purchase worker has been made, as a QR login's "成功" makes one.
    bool waitForPurchase() const;
    // The credential store has answered the window's first read.
    bool waitForCredentialStore() const;
    // The latest purchase worker has ended, and the window has handled all it said.
    bool waitForPurchaseEnd() const;
    // Everything already sent to the window through its event queue (a
    // worker's texts, its end) has been handled: a call queued now runs after it.
    bool handleQueued() const;

    // The texts of the current login or purchase worker, as the window hears
    // them from now on, in order.
    void recordLoginTexts();
    void recordPurchaseTexts();
    QStringList loginTexts;
    QStringList purchaseTexts;

private:
    QString shows() const;

    TrovixUI* ui_ = nullptr;
    std::chrono::milliseconds waitLimit_;
    mutable QObject recorder_; // the recorders' and queued calls' context, on the window's thread
};

template <class Widget> Widget* WindowDriver::child(const QString& objectName) const
{
    return ui().findChild<Widget*>(objectName);
}
