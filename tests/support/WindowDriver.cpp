#include "support/WindowDriver.h"

#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTimeEdit>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include <map>
#include <memory>

WindowDriver::WindowDriver(std::chrono::milliseconds waitLimit) : waitLimit_(waitLimit) {}

WindowDriver::WindowDriver(TrovixUI& ui, std::chrono::milliseconds waitLimit)
    : ui_(&ui), waitLimit_(waitLimit)
{
}

WindowDriver::~WindowDriver() = default;

void WindowDriver::drive(TrovixUI* ui)
{
    ui_ = ui;
}

TrovixUI& WindowDriver::ui() const
{
    if (!ui_)
        qFatal("no window to drive: open one first");
    return *ui_;
}

QWidget* WindowDriver::widget(const QString& name) const
{
    TrovixUI& window = ui();
    const std::map<QString, QWidget*> members = {
        {QStringLiteral("skuEdit"), window.skuEdit},
        {QStringLiteral("areaEdit"), window.areaEdit},
        {QStringLiteral("passwordEdit"), window.passwordEdit},
        {QStringLiteral("numSlider"), window.numSlider},
        {QStringLiteral("numLabel"), window.numLabel},
        {QStringLiteral("stockSlider"), window.stockSlider},
        {QStringLiteral("stockLabel"), window.stockLabel},
        {QStringLiteral("buyTimeEdit"), window.buyTimeEdit},
        {QStringLiteral("qrLabel"), window.qrLabel},
        {QStringLiteral("endButton"), window.endButton},
        {QStringLiteral("startButton"), window.startButton},
        {QStringLiteral("infoLabel"), window.infoLabel},
        {QStringLiteral("recordView"), window.recordView},
        {QStringLiteral("pushButton"), window.pushButton},
    };
    if (const auto found = members.find(name); found != members.end())
        return found->second;
    return window.findChild<QWidget*>(name);
}

void WindowDriver::start() const
{
    click(ui().startButton);
}

void WindowDriver::end() const
{
    click(ui().endButton);
}

void WindowDriver::click(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

bool WindowDriver::activate() const
{
    ui().activateWindow();
    return QTest::qWaitForWindowActive(&ui());
}

Buttons WindowDriver::buttons() const
{
    const bool start = ui().startButton->isEnabled();
    const bool end = ui().endButton->isEnabled();
    if (start && end)
        return Buttons::Both;
    if (start)
        return Buttons::StartOnly;
    if (end)
        return Buttons::EndOnly;
    return Buttons::Neither;
}

WindowState WindowDriver::state() const
{
    return WindowState(buttons(), status());
}

QString WindowDriver::status() const
{
    return ui().statusText();
}

bool WindowDriver::qrCodeShown() const
{
    return ui().qrLabel->isVisible();
}

bool WindowDriver::waitFor(const std::function<bool()>& condition, const QString& what) const
{
    if (QTest::qWaitFor(condition, int(waitLimit_.count())))
        return true;
    qWarning("waited %lld ms for %s; the window shows %s", static_cast<long long>(waitLimit_.count()),
             qPrintable(what), qPrintable(shows()));
    return false;
}

bool WindowDriver::waitForState(const WindowState& state) const
{
    const std::unique_ptr<char[]> wanted(toString(state));
    return waitFor([&] { return this->state() == state; }, QString::fromUtf8(wanted.get()));
}

bool WindowDriver::waitForButtons(Buttons buttons) const
{
    const std::unique_ptr<char[]> wanted(toString(buttons));
    return waitFor([&] { return this->buttons() == buttons; }, QString::fromUtf8(wanted.get()));
}

bool WindowDriver::waitForStatus(const QString& status) const
{
    return waitFor([&] { return this->status() == status; }, QStringLiteral("the status \"%1\"").arg(status));
}

bool WindowDriver::waitForStatusStartingWith(const QString& start) const
{
    return waitFor([&] { return status().startsWith(start); },
                   QStringLiteral("a status starting with \"%1\"").arg(start));
}

bool WindowDriver::waitForStatusEndingWith(const QString& end) const
{
    return waitFor([&] { return status().endsWith(end); },
                   QStringLiteral("a status ending with \"%1\"").arg(end));
}

bool WindowDriver::waitForStatusContaining(const QString& part) const
{
    return waitFor([&] { return status().contains(part); },
                   QStringLiteral("a status containing \"%1\"").arg(part));
}

bool WindowDriver::waitForQrCode(bool shown) const
{
    return waitFor([&] { return qrCodeShown() == shown; },
                   shown ? QStringLiteral("the QR code shown") : QStringLiteral("the QR code gone"));
}

bool WindowDriver::waitForPurchase() const
{
    return waitFor([this] { return ui().buyerThread != nullptr; }, QStringLiteral("a purchase"));
}

bool WindowDriver::waitForCredentialStore() const
{
    return waitFor([this] { return ui().credentialStoreAnswered(); },
                   QStringLiteral("the credential store's answer"));
}

bool WindowDriver::waitForPurchaseEnd() const
{
    BuyerThread* worker = ui().buyerThread;
    if (!worker) {
        qWarning("no purchase to wait for; the window shows %s", qPrintable(shows()));
        return false;
    }
    if (!worker->wait(QDeadlineTimer(waitLimit_))) {
        qWarning("waited %lld ms for the purchase to end; the window shows %s",
                 static_cast<long long>(waitLimit_.count()), qPrintable(shows()));
        return false;
    }
    return handleQueued();
}

bool WindowDriver::handleQueued() const
{
    // Shared: should the wait give up, the call still runs later and finds it.
    const auto reached = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        &recorder_, [reached] { *reached = true; }, Qt::QueuedConnection);
    return waitFor([reached] { return *reached; }, QStringLiteral("the window's queued events"));
}

void WindowDriver::recordLoginTexts()
{
    QObject::connect(
        ui().ticketThread, &TicketThread::ticketSignal, &recorder_,
        [this](const QString& text) { loginTexts << text; }, Qt::QueuedConnection);
}

void WindowDriver::recordPurchaseTexts()
{
    QObject::connect(
        ui().buyerThread, &BuyerThread::infoSignal, &recorder_,
        [this](const QString& text) { purchaseTexts << text; }, Qt::QueuedConnection);
}

QString WindowDriver::shows() const
{
    const std::unique_ptr<char[]> now(toString(state()));
    return QString::fromUtf8(now.get()) +
           (qrCodeShown() ? QStringLiteral(", the QR code shown") : QStringLiteral(", no QR code"));
}
