// Start and End: the login worker, the purchase workers and the window's state.
#include "TrovixUI.h"

#include "BuyerThread.h"
#include "ShopError.h"
#include "SleepInhibitor.h"
#include "TicketThread.h"

#include <QDateTimeEdit>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

namespace {

const QString START_CAPTION = QStringLiteral("开始");
const QString END_CAPTION = QStringLiteral("结束");
const QString LOGIN_SUCCESS = QStringLiteral("成功");
const QString ORDER_PLACED = QStringLiteral("下单成功");
const QString QR_FAILED = QStringLiteral("获取二维码失败，请重试");
const QString QR_EXPIRED = QStringLiteral("二维码过期，请重新获取扫描");

} // namespace

void TrovixUI::connectWorkers()
{
    ticketThread = new TicketThread(session, this);
    connectLoginRun();
}

// The login worker's texts reach the window through a connection made for each
// run. A text that an earlier run queued just before a new run started (End,
// then Start at once) belongs to a login that is over: applied, it would hide
// the new QR code and show the ready state while the new run polls unseen.
void TrovixUI::connectLoginRun()
{
    disconnect(loginTexts_);
    const int run = ++loginRun_;
    loginTexts_ = connect(
        ticketThread, &TicketThread::ticketSignal, this,
        [this, run](const QString& text) {
            if (run == loginRun_)
                ticketSignal(text);
        },
        Qt::QueuedConnection);
}

TrovixUI::~TrovixUI()
{
    sleepInhibitor_->release();
    const auto buyers = findChildren<BuyerThread*>();
    ticketThread->pause();
    for (BuyerThread* buyer : buyers)
        buyer->pause();
    // Cuts short what cannot see a stop request: a request in flight, the
    // wait for the start time, the pauses between order attempts.
    session.abort();
    ticketThread->wait();
    for (BuyerThread* buyer : buyers)
        buyer->wait();
}

void TrovixUI::onClick(bool)
{
    const auto* button = qobject_cast<const QPushButton*>(sender());
    if (!button)
        return;
    const QString caption = button->text();
    if (caption == START_CAPTION) {
        try {
            startTask();
        } catch (const ShopError& e) {
            setStatus(QString::fromUtf8(e.what())); // the click is abandoned; the buttons stay as they were
            return;
        }
        disableStartBtn();
    } else if (caption == END_CAPTION) {
        handleStopBrn();
    }
}

void TrovixUI::startTask()
{
    if (!session.isLogin) {
        qrLogin();
        setStatus(QStringLiteral("请使用京东扫码登录"));
        return;
    }
    startPurchase();
}

void TrovixUI::startPurchase()
{
    // saveData may wait for the credential store, and queued texts are handled
    // meanwhile: a late "成功" must not start a second purchase inside this one.
    if (startingPurchase_)
        return;
    startingPurchase_ = true;
    const auto done = qScopeGuard([this] { startingPurchase_ = false; });

    config["buyTime"] = buyTimeEdit->text().toStdString();
    config["skuId"] = skuEdit->text().toStdString();
    config["areaId"] = areaEdit->text().toStdString();
    try {
        saveData();
    } catch (const ShopError& e) {
        throw ShopError(e.kind(), std::string(e.what()) + "，未开始下单");
    }

    BuyerThread* previous = buyerThread;
    buyerThread = new BuyerThread(session, config, this);
    connectPurchaseWorker(buyerThread);
    if (previous) {
        // Stopped already after End; a new purchase replaces the one it stopped.
        previous->pause();
        if (previous->isFinished())
            previous->deleteLater();
    }
    buyerThread->start();
    sleepInhibitor_->take();
}

// Once a newer purchase has started, a replaced worker's texts no longer reach
// the status line, except an order it placed, which must always be seen.
void TrovixUI::connectPurchaseWorker(BuyerThread* worker)
{
    QPointer<BuyerThread> guarded = worker;
    connect(
        worker, &BuyerThread::infoSignal, this,
        [this, guarded](const QString& text) {
            if (guarded != buyerThread && text != ORDER_PLACED)
                return;
            infoSignal(text);
            if (text == ORDER_PLACED && guarded)
                announceOrder(guarded->taskParam());
        },
        Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, [this, guarded] {
        if (guarded && guarded != buyerThread)
            guarded->deleteLater();
    });
    // The machine may sleep again once the purchase on screen is over: ended,
    // stopped (End) or ordered. A replaced worker that finishes late changes nothing.
    connect(worker, &QThread::finished, sleepInhibitor_, [this, guarded] {
        if (guarded == buyerThread)
            sleepInhibitor_->release();
    });
    connect(worker, &BuyerThread::infoSignal, sleepInhibitor_, [this](const QString& text) {
        if (text == ORDER_PLACED)
            sleepInhibitor_->release();
    });
}

void TrovixUI::qrLogin()
{
    std::optional<std::string> image;
    try {
        image = session.getQRcode();
    } catch (const ShopError& e) {
        throw ShopError(e.kind(), QR_FAILED.toStdString() + "：" + e.what());
    }
    if (!image)
        throw ShopError(ShopError::Kind::Shop, QR_FAILED.toStdString());
    qrLabel->setPixmap(QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(*image))));
    qrLabel->show();
    // A stopped run still finishing its last poll is left to end with its own
    // text, as is one that logged in while the image was fetched.
    if (ticketThread->isRunning() || session.isLogin)
        return;
    connectLoginRun();
    ticketThread->start();
}

void TrovixUI::ticketSignal(const QString& text)
{
    qrLabel->hide();
    if (text == LOGIN_SUCCESS) {
        try {
            startTask();
        } catch (const ShopError& e) {
            // No purchase; End enables Start again.
            setStatus(QString::fromUtf8(e.what()));
        }
        return;
    }
    setStatus(text);
    resumeSatrtBtn();
    if (text == QR_EXPIRED)
        announceQrExpiry();
}

void TrovixUI::infoSignal(const QString& text)
{
    qrLabel->hide();
    setStatus(text);
}

void TrovixUI::handleStopBrn()
{
    sleepInhibitor_->release();
    if (session.isLogin) {
        if (buyerThread)
            buyerThread->pause();
    } else {
        ticketThread->pause();
    }
    resumeSatrtBtn();
}

void TrovixUI::disableStartBtn()
{
    endButton->setEnabled(true);
    startButton->setEnabled(false);
}

void TrovixUI::resumeSatrtBtn()
{
    endButton->setEnabled(false);
    startButton->setEnabled(true);
}
