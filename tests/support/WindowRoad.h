#pragma once

#include "support/ShopRoad.h"
#include "support/WindowDriver.h"
#include "ui/MemoryCredentialStore.h"
#include "ui/TrovixUI.h"

#include <memory>
#include <optional>

// The shop road with the program's window on it, for the window's tests: the
// road's fake shop, clock and program directory give the window its session,
// and the window is driven as WindowDriver says. A test that needs more (a
// gate on a page, a shop that behaves a certain way) derives from it and adds
// only that.
class WindowRoad : public ShopRoad, public WindowDriver
{
public:
    // The buses the window's desktop notifications and sleep lock go to.
    enum class Buses
    {
        Desktop,                  // the program's own: the session bus and the system bus
        NoneUnderThreadSanitizer, // as Desktop; none at all under ThreadSanitizer (see below)
        TestBusForBoth,           // both on the tests' private bus, where a fake logind lives
    };

    // Qt's D-Bus thread hands its work to the GUI thread under locks that
    // ThreadSanitizer cannot see (Qt is not instrumented): under it a window
    // that needs no bus gets none, and the tests of what goes over one are skipped.
#if defined(__SANITIZE_THREAD__)
    static constexpr bool UNDER_THREAD_SANITIZER = true;
#else
    static constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

    struct WindowOptions
    {
        CredentialStore* credentials = nullptr; // null: the platform's store (the keyring)
        bool awaitCredentials = true;           // openWindow returns once the store has answered
        Buses buses = Buses::Desktop;
        bool keepRecord = true;       // the run record's log, trovix.log in the road's folder; false: none
        std::optional<int> timeout{}; // the session's bound on each request; none: the road's
        QString programDir{};         // empty: the road's folder
        bool practice = false;
        CredentialStore* pushCredentials = nullptr; // null: the platform's store
        NetworkOptions pushNetwork{};
        Clock* pushClock = nullptr;
    };

    // The whole shop (login, item, cart) with its Date headers in step with
    // the clock, and no session but the window's.
    static ShopRoad::Options wholeShop();

    WindowRoad();
    explicit WindowRoad(const ShopRoad::Options& options, std::chrono::milliseconds waitLimit = DEFAULT_WAIT);
    ~WindowRoad();

    // What a window on this road is given; a test may change it before openWindow.
    TrovixEnvironment windowEnvironment(const WindowOptions& options);
    TrovixEnvironment windowEnvironment();
    // A window of its own in place of the one there was, driven from now on.
    TrovixUI& openWindow(const WindowOptions& options);
    TrovixUI& openWindow();
    TrovixUI& openWindowWith(const TrovixEnvironment& environment, bool awaitCredentials = true);
    // The window goes, its workers stopped and waited for, as when the program ends.
    void closeWindow();
    bool hasWindow() const
    {
        return window_ != nullptr;
    }

    // The steps a window's purchase starts from.
    // A login the window restores at start-up and finds valid: the cookie file
    // a past run left, and the shop's order list that the window's login test reads.
    void restoreLogin();
    // The cart and checkout take every login the shop's QR login handed out.
    void acceptScannedLogins();

    // A store that keeps the password for the road's life, for a test that
    // leaves the platform's alone.
    MemoryCredentialStore memoryStore;

private:
    std::unique_ptr<TrovixUI> window_;
};
