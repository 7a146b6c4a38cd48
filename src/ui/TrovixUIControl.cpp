// Start and End: the login worker, the purchase workers and the window's state.
#include "TrovixUI.h"

#include "BuyerThread.h"
#include "ShopError.h"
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
const QString QR_EXPIRED = QStringLiteral("二维码过期，请重新获取扫描");
const QString ORDER_PLACED = QStringLiteral("下单成功");

} // namespace

void TrovixUI::connectWorkers()
{
    ticketThread = new TicketThread(session, this);
    connect(ticketThread, &TicketThread::ticketSignal, this, &TrovixUI::ticketSignal, Qt::QueuedConnection);
}

TrovixUI::~TrovixUI()
{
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
        } catch (const std::exception&) {
            return; // the click is abandoned; the window stays as it was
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
        infoLabel->setText(QStringLiteral("请使用京东扫码登录"));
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
    saveData();

    BuyerThread* previous = buyerThread;
    buyerThread = new BuyerThread(session, config, this);
    connect(buyerThread, &BuyerThread::infoSignal, this, &TrovixUI::infoSignal, Qt::QueuedConnection);
    QPointer<BuyerThread> worker = buyerThread;
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker && worker != buyerThread)
            worker->deleteLater();
    });
    if (previous) {
        // Two purchases on one cart never overlap: the new one begins once this one has ended.
        previous->pause();
        if (previous->isFinished())
            previous->deleteLater();
    }
    buyerThread->start();
}

void TrovixUI::qrLogin()
{
    const std::optional<std::string> image = session.getQRcode();
    if (!image) {
        infoLabel->setText(QStringLiteral("获取二维码失败，请重试"));
        throw ShopError(ShopError::Kind::Shop, "获取二维码失败");
    }
    qrLabel->setPixmap(QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(*image))));
    qrLabel->show();
    ticketThread->start();
}

void TrovixUI::ticketSignal(const QString& text)
{
    qrLabel->hide();
    if (text == LOGIN_SUCCESS) {
        try {
            startTask();
        } catch (const std::exception&) {
            // Writing the settings failed: no purchase; End enables Start again.
        }
        return;
    }
    infoLabel->setText(text);
    resumeSatrtBtn();
    if (text == QR_EXPIRED)
        announceQrExpiry();
}

void TrovixUI::infoSignal(const QString& text)
{
    qrLabel->hide();
    infoLabel->setText(text);
    if (const auto* worker = qobject_cast<const BuyerThread*>(sender()); worker && text == ORDER_PLACED)
        announceOrder(worker->taskParam());
}

void TrovixUI::handleStopBrn()
{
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
