// Takes the README's pictures of the window: as it opens, as a keyboard user
// sees it (the focus moved with Tab), with the start time's calendar open,
// during a QR login and after an order, with the run record open after the
// order (two attempts refused first), while a purchase waits for its start
// time (the time left in the title bar) and once the shop has let the login
// expire, against the fake shop, and at the end of a practice run of the
// practice program, on the real clock. Run it under a real X server with a
// window manager that draws titles, for example
//   xvfb-run -a -s '-screen 0 1024x768x24' sh -c 'openbox & build/tests/trovix_window_shots docs'
// (without one, window-countdown.png shows no title bar).
// When a notification service runs on the session bus, it also takes the
// desktop with the order's notification (notification.png), for example
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1024x768x24' sh -c 'dunst & trovix_window_shots docs'
#include "net/CookieJar.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "practice/FakeShopLogin.h"
#include "support/FakeClock.h"
#include "support/Gate.h"
#include "support/TestProgramDir.h"
#include "tasks/BuyerThread.h"
#include "ui/CredentialStore.h"
#include "ui/PracticeProgram.h"
#include "ui/TrovixUI.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTimeEdit>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <atomic>

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 10)
{
    for (int i = 0; i < seconds * 40 && !condition(); ++i)
        QTest::qWait(25);
    return condition();
}

bool shoot(QWidget& window, const QString& path)
{
    QTest::qWait(300); // let the window manager and the X server settle
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    return !shot.isNull() && shot.save(path);
}

bool notificationServiceRuns()
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
}

// The part of the screen that holds the window and the notification service's popup.
bool shootDesktop(QWidget& window, const QString& path)
{
    QTest::qWait(1000); // the service draws its popup in its own time
    const QPixmap screen = window.screen()->grabWindow(0);
    return !screen.isNull() &&
           screen.copy(0, 0, screen.width(), window.frameGeometry().bottom() + 40).save(path);
}

// The window with its frame and title bar, and a popup of it when one is open.
bool shootWithFrame(QWidget& window, const QString& path, const QWidget* popup = nullptr)
{
    QTest::qWait(500);
    QRect area = window.frameGeometry();
    if (popup)
        area = area.united(popup->frameGeometry());
    const QPixmap screen = window.screen()->grabWindow(0);
    return !screen.isNull() && screen.copy(area).save(path);
}

// Opens the start time's calendar as a click on its arrow does.
QWidget* openCalendar(QDateTimeEdit& edit)
{
    QStyleOptionComboBox option;
    option.initFrom(&edit);
    option.editable = true;
    option.subControls = QStyle::SC_All;
    const QRect arrow =
        edit.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, &edit);
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, arrow.center());
    QWidget* popup = edit.calendarWidget() ? edit.calendarWidget()->window() : nullptr;
    return popup && waitFor([popup] { return popup->isVisible(); }, 3) ? popup : nullptr;
}

// The desktop's keyring, as most users have one: the pictures show no notice
// about a store that cannot remember.
class DesktopKeyring final : public CredentialStore
{
public:
    std::optional<QString> read() override { return password_; }
    void write(const QString& password) override { password_ = password; }
    void remove() override { password_.reset(); }
    bool remembers() const override { return true; }

private:
    std::optional<QString> password_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

    FakeShop shop;
    FakeShopLogin login(shop);
    FakeShopItem item(shop);
    FakeShopCart cart(shop);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(1, 33);
    cart.acceptLogins([&login](const std::string& thor) {
        const auto handedOut = login.logins();
        return std::find(handedOut.begin(), handedOut.end(), thor) != handedOut.end();
    });
    cart.refuseSubmissions({R"({"success":false,"resultCode":60017,"message":"很遗憾没有抢到"})",
                            R"({"success":false,"resultCode":600158,"message":"活动太火爆，请稍后再试"})"});
    Gate scanned;
    login.confirmAfter(1);
    login.onPoll([&](int poll) {
        if (poll == 1)
            scanned.arriveAndWait();
    });

    TestProgramDir dir;
    dir.write(QStringLiteral("config.json"),
              R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 2})");
    FakeClock clock(QDateTime::currentDateTime());
    shop.setClock(&clock); // the shop's Date headers in step with the program's clock
    DesktopKeyring credentials;
    TrovixEnvironment environment;
    environment.session = SessionEnvironment{dir.path(), shop.network(), &clock};
    environment.credentials = &credentials;
    TrovixUI window(environment);

    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window) ||
        !shoot(window, QDir(out).filePath(QStringLiteral("window.png"))))
        return 1;
    // Alt+S into the SKU field, then Tab along the rows to the area: the style
    // draws the focus, and the text Tab selected, as a keyboard user sees them.
    QTest::keyClick(&window, Qt::Key_S, Qt::AltModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (QApplication::focusWidget() != window.areaEdit ||
        !shoot(window, QDir(out).filePath(QStringLiteral("window-keyboard.png"))))
        return 1;
    window.skuEdit->setFocus(Qt::OtherFocusReason);

    // The calendar picks the day; the time is typed.
    QWidget* calendar = openCalendar(*window.buyTimeEdit);
    if (!calendar ||
        !shootWithFrame(window, QDir(out).filePath(QStringLiteral("window-calendar.png")), calendar))
        return 1;
    QTest::keyClick(calendar, Qt::Key_Escape);
    if (!waitFor([calendar] { return !calendar->isVisible(); }, 3))
        return 1;
    window.buyTimeEdit->setDateTime(clock.now());

    QTest::mouseClick(window.startButton, Qt::LeftButton);
    if (!scanned.waitForArrival() || !shoot(window, QDir(out).filePath(QStringLiteral("window-login.png"))))
        return 1;
    scanned.open();
    if (!waitFor([&] { return window.infoLabel->text() == QStringLiteral("下单成功"); }))
        return 1;
    if (!shoot(window, QDir(out).filePath(QStringLiteral("window-ordered.png"))))
        return 1;
    if (notificationServiceRuns() &&
        !shootDesktop(window, QDir(out).filePath(QStringLiteral("notification.png"))))
        return 1;
    if (!notificationServiceRuns())
        qInfo("no notification service on the session bus: notification.png not taken");

    auto* recordToggle = window.findChild<QToolButton*>(QStringLiteral("runRecordToggle"));
    if (!recordToggle)
        return 1;
    recordToggle->click();
    if (!shoot(window, QDir(out).filePath(QStringLiteral("window-record.png"))))
        return 1;
    // A purchase that waits for its start time: the time left in the title, and
    // so in the task bar. Held in the first step of its wait, so that the fake
    // clock, which a wait moves on at once, stands still meanwhile.
    QTest::mouseClick(window.endButton, Qt::LeftButton);
    recordToggle->click(); // closed: the picture is of the title and the form
    Gate waiting;
    std::atomic<bool> holdWait{true};
    clock.onSleep([&](int, double) {
        if (holdWait.exchange(false))
            waiting.arriveAndWait();
    });
    window.buyTimeEdit->setDateTime(clock.now().addSecs(2 * 3600 + 13 * 60 + 5));
    QTest::mouseClick(window.startButton, Qt::LeftButton);
    if (!waiting.waitForArrival() ||
        !waitFor([&] { return window.statusText().startsWith(QStringLiteral("定时中，将于")); }) ||
        !window.windowTitle().startsWith(QStringLiteral("Trovix — 还有 02:13:0")) ||
        !shootWithFrame(window, QDir(out).filePath(QStringLiteral("window-countdown.png"))))
        return 1;
    QTest::mouseClick(window.endButton, Qt::LeftButton);
    waiting.open();
    if (!waitFor([&] { return window.buyerThread->isFinished(); }))
        return 1;
    window.buyTimeEdit->setDateTime(clock.now());
    recordToggle->click();

    // The next purchase meets the login page: the shop has let the login expire.
    // Held in the sleep after the first such pass, so that the status line
    // still names the expired login when the picture is taken.
    QTest::mouseClick(window.endButton, Qt::LeftButton);
    cart.expireLogins();
    Gate expiredPass;
    std::atomic<bool> holdNextSleep{true};
    clock.onSleep([&](int, double) {
        if (holdNextSleep.exchange(false))
            expiredPass.arriveAndWait();
    });
    QTest::mouseClick(window.startButton, Qt::LeftButton);
    if (!expiredPass.waitForArrival() ||
        !waitFor([&] { return window.statusText() == QString::fromUtf8(LOGIN_EXPIRED); }) ||
        !shoot(window, QDir(out).filePath(QStringLiteral("window-login-expired.png"))))
        return 1;
    QTest::mouseClick(window.endButton, Qt::LeftButton);
    expiredPass.open();
    window.hide();

    TestProgramDir practiceDir;
    PracticeProgram practice(nullptr, practiceDir.path());
    TrovixUI& practiceWindow = practice.window();
    QTest::mouseClick(practiceWindow.startButton, Qt::LeftButton);
    if (!waitFor([&] { return practiceWindow.infoLabel->text() == QStringLiteral("下单成功"); }, 60))
        return 1;
    return shoot(practiceWindow, QDir(out).filePath(QStringLiteral("practice-ordered.png"))) ? 0 : 1;
}
