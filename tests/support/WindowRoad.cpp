#include "support/WindowRoad.h"

#include <QDBusConnection>
#include <QtTest>

#include <algorithm>

ShopRoad::Options WindowRoad::wholeShop()
{
    return {.parts = Login | Item | Cart, .shopDatesFromClock = true, .session = false};
}

WindowRoad::WindowRoad() : WindowRoad(wholeShop()) {}

WindowRoad::WindowRoad(const ShopRoad::Options& options, std::chrono::milliseconds waitLimit)
    : ShopRoad(options), WindowDriver(waitLimit)
{
}

WindowRoad::~WindowRoad()
{
    closeWindow();
}

TrovixEnvironment WindowRoad::windowEnvironment(const WindowOptions& options)
{
    TrovixEnvironment environment;
    environment.session = ShopRoad::environment();
    if (options.timeout)
        environment.session.timeout = *options.timeout;
    if (!options.programDir.isEmpty())
        environment.session.programDir = options.programDir;
    environment.credentials = options.credentials;
    environment.recordFile = options.keepRecord ? dir.filePath(QStringLiteral("trovix.log")) : QString();
    switch (options.buses) {
    case Buses::Desktop:
        break;
    case Buses::NoneUnderThreadSanitizer:
        if (UNDER_THREAD_SANITIZER)
            environment.notificationBus = environment.systemBus = QDBusConnection(QString());
        break;
    case Buses::TestBusForBoth:
        environment.notificationBus = environment.systemBus = QDBusConnection::sessionBus();
        break;
    }
    environment.practice = options.practice;
    environment.pushCredentials = options.pushCredentials;
    environment.pushNetwork = options.pushNetwork;
    environment.pushClock = options.pushClock;
    return environment;
}

TrovixEnvironment WindowRoad::windowEnvironment()
{
    return windowEnvironment(WindowOptions{});
}

TrovixUI& WindowRoad::openWindow()
{
    return openWindow(WindowOptions{});
}

TrovixUI& WindowRoad::openWindow(const WindowOptions& options)
{
    return openWindowWith(windowEnvironment(options), options.awaitCredentials);
}

TrovixUI& WindowRoad::openWindowWith(const TrovixEnvironment& environment, bool awaitCredentials)
{
    closeWindow();
    window_ = std::make_unique<TrovixUI>(environment);
    drive(window_.get());
    // Until the store answers, a purchase says it has not.
    if (awaitCredentials && !waitForCredentialStore())
        QTest::qFail("the credential store never answered the window", __FILE__, __LINE__);
    return *window_;
}

void WindowRoad::closeWindow()
{
    drive(nullptr);
    window_.reset();
}

void WindowRoad::restoreLogin()
{
    saveLogin();
    shop.route("GET", "order.jd.com", "/center/list.action",
               [](const ShopRequest&) { return ShopResponse::html("<html>我的订单</html>"); });
}

void WindowRoad::acceptScannedLogins()
{
    cart().acceptLogins([this](const std::string& thor) {
        const auto handedOut = login().logins();
        return std::find(handedOut.begin(), handedOut.end(), thor) != handedOut.end();
    });
}
