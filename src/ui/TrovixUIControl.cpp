// Start and End: the login worker, the purchase workers and the window's state.
#include "ui/TrovixUI.h"

#include "shop/Clock.h"
#include "shop/ShopError.h"
#include "tasks/BuyerThread.h"
#include "tasks/ThreadHandOver.h"
#include "tasks/TicketThread.h"
#include "tasks/TimeFormat.h"
#include "ui/DesktopNotifier.h"
#include "ui/FieldCheck.h"
#include "ui/SleepInhibitor.h"
#include "ui/StatusLine.h"

#include <QCloseEvent>
#include <QDateTimeEdit>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>

namespace {

const QString START_CAPTION = QStringLiteral("开始");
const QString END_CAPTION = QStringLiteral("结束");
const QString STOPPING_AFTER_ATTEMPT = QStringLiteral("已结束：正在提交的订单有了结果就停止，不再查询库存");
const QString ENDED = QStringLiteral("已结束");
const QString QR_FAILED = QStringLiteral("获取二维码失败，请重试");
const QString UNSAVED = QStringLiteral("，设置和登录都无法保存，本次仍按窗口中的设置下单");
const QString STORE_SILENT = QStringLiteral("系统的密码存储还没有回应（可能在等待解锁），支付密码为空："
                                            "用虚拟资产支付的订单会被拒绝，请解锁密码存储或直接填写支付密码");
const QString RENEWAL_NOTICE = QStringLiteral("京东登录已失效，请用京东App扫描二维码重新登录");
const QString WAITING_FOR_ORDER = QStringLiteral("正在等待下单结果…");
// How long closing waits for an order attempt in flight, and then for its
// notification to leave.
constexpr qint64 ORDER_WAIT_MS = 15000;
constexpr qint64 NOTICE_WAIT_MS = 1000;
constexpr int CLOSE_CHECK_MS = 20;
// A start time further ahead than this is asked about.
constexpr qint64 FAR_AHEAD_DAYS = 3;
constexpr int TIME_LEFT_TICK_MS = 1000;
constexpr qint64 LATE_START_SECONDS = 60;

// An order that must reach the user even from a purchase that a newer one replaced.
bool isOrderOutcome(PurchaseStep step)
{
    return step == PurchaseStep::OrderPlaced || step == PurchaseStep::OrderOutcomeUnknown;
}

bool endsWithoutOrder(PurchaseStep step)
{
    return step == PurchaseStep::EndedWithoutOrder || step == PurchaseStep::NotStarted;
}

} // namespace

void TrovixUI::connectWorkers()
{
    ticketThread = new TicketThread(session, this);
    logins_.append(ticketThread);
    connectLoginRun();
}

// The login worker's texts reach the window through a connection made for each
// run. A text that an earlier run queued just before a new run started (End,
// then Start at once) belongs to a login that is over: applied, it would hide
// the new QR code and show the ready state while the new run polls unseen.
void TrovixUI::replaceLoginRun()
{
    TicketThread* stopped = ticketThread;
    stopped->pause();
    connect(stopped, &QThread::finished, this, [stopped] {
        ThreadHandOver::joined(stopped);
        stopped->deleteLater();
    });
    logins_.removeIf([](const QPointer<TicketThread>& login) { return login.isNull(); });
    ticketThread = new TicketThread(session, this);
    logins_.append(ticketThread);
}

// After End the window has said the login was stopped; of the stopped run's
// texts only a ticket its last poll brought still counts.
void TrovixUI::connectLoginRun()
{
    disconnect(loginTexts_);
    const int run = ++loginRun_;
    loginStopped_ = false;
    loginTexts_ = connect(
        ticketThread, &TicketThread::ticketSignal, this,
        [this, run](const QString& text, LoginOutcome outcome) {
            if (run == loginRun_ && (!loginStopped_ || outcome == LoginOutcome::Succeeded))
                ticketSignal(text, outcome);
        },
        Qt::QueuedConnection);
}

bool TrovixUI::workUnderWay() const
{
    const bool loggingIn = ticketThread->isRunning() && endButton->isEnabled();
    const bool purchasing = buyerThread && buyerThread->isRunning() && !buyerThread->isPaused();
    return loggingIn || purchasing;
}

bool TrovixUI::orderInFlight() const
{
    const auto buyers = purchaseWorkers();
    return std::any_of(buyers.begin(), buyers.end(),
                       [](const BuyerThread* buyer) { return buyer->isOrdering(); });
}

QList<BuyerThread*> TrovixUI::purchaseWorkers() const
{
    QList<BuyerThread*> alive;
    for (const QPointer<BuyerThread>& worker : purchases_)
        if (worker)
            alive.append(worker.data());
    return alive;
}

QList<TicketThread*> TrovixUI::loginWorkers() const
{
    QList<TicketThread*> alive;
    for (const QPointer<TicketThread>& worker : logins_)
        if (worker)
            alive.append(worker.data());
    return alive;
}

// Called at each moment one of its facts changes: a purchase started or
// ended, an order outcome, End, the window going.
void TrovixUI::setSleepLock()
{
    const bool purchaseAwake =
        buyerThread && purchaseRunning_ && !buyerThread->isPaused() && !orderOutcomeReached_;
    if (purchaseAwake)
        sleepInhibitor_->take();
    else
        sleepInhibitor_->release();
}

// A question whose safe answer, `keep`, is the default and Escape's: a slip
// of the hand changes nothing. True when the user chose `go`.
bool TrovixUI::ask(const QString& text, const QString& go, QMessageBox::ButtonRole goRole,
                   const QString& keep)
{
    QMessageBox question(QMessageBox::Question, title_, text, QMessageBox::NoButton, this);
    QPushButton* goButton = question.addButton(go, goRole);
    QPushButton* keepButton = question.addButton(keep, QMessageBox::RejectRole);
    question.setDefaultButton(keepButton);
    question.setEscapeButton(keepButton);
    question.exec();
    return question.clickedButton() == goButton;
}

// Closing ends a scheduled purchase or a login for good: the user says so first.
bool TrovixUI::confirmClose()
{
    return ask(QStringLiteral("登录或下单仍在进行，关闭窗口后将不再继续。确定要退出吗？"),
               QStringLiteral("退出"), QMessageBox::DestructiveRole, QStringLiteral("继续运行"));
}

void TrovixUI::closeEvent(QCloseEvent* event)
{
    if (closing_ == Closing::WaitingForOrder) {
        event->ignore();
        return;
    }
    if (closing_ == Closing::No && workUnderWay() && !confirmClose()) {
        event->ignore();
        return;
    }
    if (closing_ == Closing::No && orderInFlight()) {
        event->ignore();
        closeAfterOrderOutcome();
        return;
    }
    event->accept();
}

// Cutting a submission short would leave the user not knowing whether the
// shop placed the order: the attempt in flight ends first, and its outcome is
// announced as usual. No purchase starts a new pass meanwhile.
void TrovixUI::closeAfterOrderOutcome()
{
    for (TicketThread* login : loginWorkers())
        login->pause();
    for (BuyerThread* buyer : purchaseWorkers())
        buyer->pause();
    closing_ = Closing::WaitingForOrder;
    setStatus(WAITING_FOR_ORDER);
    startButton->setEnabled(false);
    endButton->setEnabled(false);
    closeWaitStarted_.start();
    closeWait_ = new QTimer(this);
    connect(closeWait_, &QTimer::timeout, this, &TrovixUI::checkOrderOutcomeBeforeClose);
    closeWait_->start(CLOSE_CHECK_MS);
}

void TrovixUI::checkOrderOutcomeBeforeClose()
{
    const qint64 waited = closeWaitStarted_.elapsed();
    if (orderInFlight() && waited < ORDER_WAIT_MS)
        return;
    if (!outcomeHandled_) {
        outcomeHandled_ = true;
        // No outcome in time: the submission is about to be cut short.
        for (const BuyerThread* buyer : purchaseWorkers())
            if (buyer->isOrdering())
                announceOrderUncertain(buyer->taskParam());
        // Else the worker's last texts, queued before its pass ended, are
        // handled before the next check.
        return;
    }
    if (((notifier_ && notifier_->isSending()) || pushing()) && waited < ORDER_WAIT_MS + NOTICE_WAIT_MS)
        return;
    closeWait_->stop();
    closing_ = Closing::Approved;
    close();
}

TrovixUI::~TrovixUI()
{
    const auto buyers = purchaseWorkers();
    const auto logins = loginWorkers();
    for (TicketThread* login : logins)
        login->pause();
    for (BuyerThread* buyer : buyers)
        buyer->pause();
    setSleepLock();
    // Cuts short what cannot see a stop request: a request in flight, the
    // wait for the start time, the pauses between order attempts.
    session.abort();
    for (TicketThread* login : logins) {
        login->wait();
        ThreadHandOver::joined(login);
    }
    for (BuyerThread* buyer : buyers) {
        buyer->wait();
        ThreadHandOver::joined(buyer);
    }
}

void TrovixUI::onClick(bool)
{
    const auto* button = qobject_cast<const QPushButton*>(sender());
    if (!button)
        return;
    const QString caption = button->text();
    if (caption == START_CAPTION) {
        // Before anything is written: an order that a stopped purchase places
        // while this click runs must count as placed after Start.
        ordersAtStart_ = ordersBeforeStart();
        startedByClick_ = true;
        const auto clickDone = qScopeGuard([this] { startedByClick_ = false; });
        // A store that answers while it is written may let queued texts run: a
        // late login then starts nothing underneath; this click starts the purchase.
        if (!startingPurchase_) {
            startingPurchase_ = true;
            saveForm();
            startingPurchase_ = false;
        }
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

// A SKU pasted with a space around it would name no item page; an empty
// field names none at all; one the shop cannot know is named before it is asked.
void TrovixUI::checkForm()
{
    for (QLineEdit* field : {skuEdit, areaEdit}) {
        const QString trimmed = field->text().trimmed();
        if (trimmed != field->text())
            field->setText(trimmed);
    }
    if (skuEdit->text().isEmpty())
        throw ShopError(ShopError::Kind::Input, "请填写商品SKU后再开始");
    if (areaEdit->text().isEmpty())
        throw ShopError(ShopError::Kind::Input, "请填写地区ID后再开始");
    const std::pair<FieldCheck*, QLineEdit*> checked[] = {{skuCheck_, skuEdit}, {areaCheck_, areaEdit}};
    for (const auto& [check, field] : checked) {
        if (const QString problem = check->checkWhole(); !problem.isEmpty()) {
            field->setFocus(Qt::OtherFocusReason);
            throw ShopError(ShopError::Kind::Input, problem.toStdString());
        }
    }
}

void TrovixUI::saveForm()
{
    for (QLineEdit* field : {skuEdit, areaEdit})
        if (const QString trimmed = field->text().trimmed(); trimmed != field->text())
            field->setText(trimmed);
    config["buyTime"] = buyTimeEdit->text().toStdString();
    config["skuId"] = skuEdit->text().toStdString();
    config["areaId"] = areaEdit->text().toStdString();
    // A home that cannot be written (read-only, full) keeps neither the form
    // nor the login; what the window holds still buys, and the user is told
    // under every text of the run.
    unsavedNotice_.clear();
    try {
        saveData();
    } catch (const ShopError& e) {
        unsavedNotice_ = QString::fromUtf8(e.what()) + UNSAVED;
    }
}

void TrovixUI::setFormReadOnly(bool readOnly)
{
    // Drawn on the window's own colour, as a field that cannot take input looks.
    for (QWidget* field : std::initializer_list<QWidget*>{skuEdit, areaEdit, buyTimeEdit}) {
        QPalette palette;
        if (readOnly) {
            palette = field->palette();
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        }
        field->setPalette(palette);
    }
    skuEdit->setReadOnly(readOnly);
    areaEdit->setReadOnly(readOnly);
    buyTimeEdit->setReadOnly(readOnly);
    // A slider has no read-only state; its label still shows the value.
    numSlider->setEnabled(!readOnly);
    stockSlider->setEnabled(!readOnly);
}

void TrovixUI::startTask()
{
    checkForm();
    // Asked at the click; after a QR login the answer stands.
    if (startedByClick_ && !confirmStartTime())
        throw ShopError(ShopError::Kind::Input, "请重新设定开始时间后再开始");
    if (!session.isLogin) {
        renewingLogin_ = false; // a login of its own, for the purchase this Start begins
        qrLogin();
        setStatus(QStringLiteral("请使用京东扫码登录"));
        return;
    }
    startPurchase();
}

void TrovixUI::startPurchase()
{
    // saveData may wait for the credential store, and queued texts are handled
    // meanwhile: a late login must not start a second purchase inside this one.
    if (startingPurchase_)
        return;
    startingPurchase_ = true;
    const auto done = qScopeGuard([this] { startingPurchase_ = false; });

    // The click wrote the form already; after a QR login the form may have changed meanwhile.
    if (!startedByClick_)
        saveForm();

    BuyerThread* previous = buyerThread;
    stopped_ = Stopped::No;
    purchaseShown_.clear();
    loginExpiryAnnounced_ = false;
    purchases_.removeIf([](const QPointer<BuyerThread>& buyer) { return buyer.isNull(); });
    buyerThread = new BuyerThread(session, config, ordersAtStart_, this);
    purchases_.append(buyerThread);
    connectPurchaseWorker(buyerThread);
    if (previous) {
        // Stopped already after End; a new purchase replaces the one it stopped.
        previous->pause();
        if (previous->isFinished()) {
            ThreadHandOver::joined(previous);
            previous->deleteLater();
        }
    }
    startAt_ = buyTimeEdit->dateTime();
    // Said for a Start that begins at once; after a QR login the scan was the wait.
    // A minute or so is the time the form took; more than that was meant otherwise.
    const bool late = startedByClick_ && startAt_.secsTo(session.clock().now()) > LATE_START_SECONDS;
    buyerThread->start();
    purchaseRunning_ = true;
    orderOutcomeReached_ = false;
    setFormReadOnly(true);
    setSleepLock();
    if (late)
        addStatusLine(QStringLiteral("开始时间已过，现在就开始查询库存"));
    countingDown_ = true;
    showTimeLeft();
    if (passwordStillUnread())
        addStatusLine(STORE_SILENT);
}

// The order count a new purchase compares against. A stopped purchase whose
// pass is still running may yet order in that pass: the count from before it
// began, so that its order, placed while this purchase started, is seen.
int TrovixUI::ordersBeforeStart() const
{
    int orders = session.ordersSubmitted();
    for (const BuyerThread* buyer : purchaseWorkers())
        if (const std::optional<int> beforePass = buyer->ordersBeforePass())
            orders = std::min(orders, *beforePass);
    return orders;
}

// Told under every text of the purchase until the store answers or the user
// types a password: an order paid from stored value would be refused unexplained.
bool TrovixUI::passwordStillUnread() const
{
    return !credentialsAnswered_ && passwordEdit->text().isEmpty();
}

// Once a newer purchase has started, a replaced worker's texts no longer reach
// the status line, except an order it placed or may have placed, which must
// always be seen.
void TrovixUI::connectPurchaseWorker(BuyerThread* worker)
{
    QPointer<BuyerThread> guarded = worker;
    connect(
        worker, &BuyerThread::infoSignal, this,
        [this, guarded](const QString& text, PurchaseStep step) {
            if (guarded != buyerThread && !isOrderOutcome(step))
                return;
            // End has said the purchase was stopped: no stale step of its pass
            // takes the place of that.
            const bool stillTold = stopped_ == Stopped::No || isOrderOutcome(step) ||
                                   (stopped_ == Stopped::AwaitingAttempt && step == PurchaseStep::Cancelled);
            if (guarded == buyerThread && !stillTold)
                return;
            infoSignal(text);
            if (endsWithoutOrder(step)) {
                resumeSatrtBtn();
                announcePurchaseEnded(text, step);
            }
            if (isOrderOutcome(step)) {
                orderOutcomeReached_ = true; // the machine may sleep again once the order is out
                setSleepLock();
            }
            if (!guarded)
                return;
            if (step == PurchaseStep::LoginExpired && guarded == buyerThread && !loginExpiryAnnounced_) {
                loginExpiryAnnounced_ = true;
                announceLoginExpired();
            }
            if (step == PurchaseStep::OrderPlaced)
                announceOrder(guarded->taskParam());
            else if (step == PurchaseStep::OrderOutcomeUnknown)
                announceOrderUncertain(guarded->taskParam());
        },
        Qt::QueuedConnection);
    connect(
        worker, &BuyerThread::attemptSignal, this,
        [this, guarded](const QString& text) {
            if (guarded == buyerThread && stopped_ == Stopped::No)
                showAttempt(text);
        },
        Qt::QueuedConnection);
    connect(
        worker, &BuyerThread::loginExpired, this,
        [this, guarded] {
            if (guarded && guarded == buyerThread && !guarded->isPaused())
                loginExpiredWhileWaiting();
        },
        Qt::QueuedConnection);
    connect(
        worker, &BuyerThread::recordSignal, this,
        [this, guarded](const QString& text) {
            if (guarded == buyerThread)
                addRecordLine(text);
        },
        Qt::QueuedConnection);
    // The machine may sleep again once the purchase on screen is over: ended,
    // stopped (End) or ordered. A replaced worker that finishes late changes nothing.
    connect(worker, &QThread::finished, this, [this, guarded] {
        if (guarded && guarded != buyerThread) {
            ThreadHandOver::joined(guarded);
            guarded->deleteLater();
        } else if (guarded) {
            purchaseRunning_ = false;
            setSleepLock();
            setFormReadOnly(false);
        }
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
    showQrCode(true);
    // One that logged in while the image was fetched has done what this one would.
    if (session.isLogin)
        return;
    // A stopped run still finishing its last poll or its pause ends on its own,
    // unseen: the new code gets a run of its own.
    if (ticketThread->isRunning())
        replaceLoginRun();
    connectLoginRun();
    ticketThread->start();
}

// The code shows in the place kept for it: nothing moves.
void TrovixUI::showQrCode(bool shown)
{
    qrLabel->setVisible(shown);
    qrHint_->setVisible(!shown);
}

void TrovixUI::ticketSignal(const QString& text, LoginOutcome outcome)
{
    if (renewingLogin_) {
        endLoginRenewal(text, outcome);
        return;
    }
    showQrCode(false);
    if (outcome == LoginOutcome::Succeeded) {
        try {
            startTask();
        } catch (const ShopError& e) {
            // No purchase; End enables Start again.
            setStatus(QString::fromUtf8(e.what()));
            return;
        }
        // Also after End stopped the login whose last poll brought the ticket:
        // a purchase under way can always be stopped, and never started twice.
        disableStartBtn();
        return;
    }
    setStatus(text);
    resumeSatrtBtn();
    if (outcome == LoginOutcome::QrExpired)
        announceQrExpiry();
}

void TrovixUI::infoSignal(const QString& text)
{
    // The code that renews the login stays up while the purchase polls.
    if (!renewingLogin_)
        showQrCode(false);
    // One line of the record for the text and the notices under it.
    QString shown = text;
    if (renewingLogin_)
        shown += QLatin1Char('\n') + RENEWAL_NOTICE;
    if (!unsavedNotice_.isEmpty())
        shown += QLatin1Char('\n') + unsavedNotice_;
    if (passwordStillUnread())
        shown += QLatin1Char('\n') + STORE_SILENT;
    purchaseShown_ = shown;
    setStatus(shown);
}

// Not recorded again: the record has the attempt's reason in its own line.
void TrovixUI::showAttempt(const QString& text)
{
    QStringList lines = purchaseShown_.split(QLatin1Char('\n'));
    lines.insert(1, text);
    statusLine_->setText(withoutSecrets(lines.join(QLatin1Char('\n'))));
}

bool TrovixUI::confirmStartTime()
{
    const qint64 days = session.clock().now().daysTo(buyTimeEdit->dateTime());
    if (days <= FAR_AHEAD_DAYS)
        return true;
    const QString ahead =
        days >= 365 ? QStringLiteral("%1 年后").arg(days / 365) : QStringLiteral("%1 天后").arg(days);
    return ask(QStringLiteral("开始时间在 %1，确定吗？").arg(ahead), QStringLiteral("确定"),
               QMessageBox::AcceptRole, QStringLiteral("修改时间"));
}

void TrovixUI::showTimeLeft()
{
    const QDateTime now = session.clock().now();
    const bool waiting = countingDown_ && now < startAt_;
    if (!waiting) {
        timeLeft_->stop();
        setWindowTitle(title_);
        return;
    }
    const qint64 seconds = now.secsTo(startAt_);
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
                              .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    const qint64 days = seconds / 86400;
    setWindowTitle(title_ + QStringLiteral(" — 还有 ") +
                   (days > 0 ? QStringLiteral("%1 天 ").arg(days) : QString()) + clock);
    if (!timeLeft_->isActive())
        timeLeft_->start(TIME_LEFT_TICK_MS);
}

void TrovixUI::handleStopBrn()
{
    sayStopped();
    // A purchase whose login the shop let expire runs on with the flag down:
    // End stops it all the same.
    if (buyerThread)
        buyerThread->pause();
    setSleepLock();
    if (!session.isLogin)
        ticketThread->pause();
    resumeSatrtBtn();
}

// What End stopped is said before the stopped worker says it, which it does
// only at its next check (after a wait for the start time, hours later), or
// not at all once a newer run has replaced it.
void TrovixUI::sayStopped()
{
    if (buyerThread && buyerThread->isRunning() && !buyerThread->isPaused()) {
        // An attempt in flight may still place the order: its outcome is waited for.
        if (buyerThread->isOrdering()) {
            stopped_ = Stopped::AwaitingAttempt;
            setStatus(STOPPING_AFTER_ATTEMPT);
        } else {
            stopped_ = Stopped::Said;
            setStatus(BuyerThread::PURCHASE_CANCELLED.arg(
                TimeFormat::format(session.clock().now(), TimeFormat::DATA_FORMAT)));
        }
        return;
    }
    if (!session.isLogin) {
        loginStopped_ = true;
        showQrCode(false);
        setStatus(TicketThread::LOGIN_CANCELLED);
        return;
    }
    // Nothing runs (the order is placed, or the purchase could not begin):
    // the last text stays true; the record notes the click.
    addRecordLine(ENDED);
}

// The focus leaves a button before it is disabled: Qt would pass it on along
// the tab chain to the status line, whose text cursor would then blink there.
// Also while the window is not active: the focus it gets back is this one.
void TrovixUI::disableStartBtn()
{
    endButton->setEnabled(true);
    if (focusWidget() == startButton)
        endButton->setFocus(Qt::OtherFocusReason);
    startButton->setEnabled(false);
}

void TrovixUI::resumeSatrtBtn()
{
    startButton->setEnabled(true);
    if (focusWidget() == endButton)
        startButton->setFocus(Qt::OtherFocusReason);
    endButton->setEnabled(false);
    setFormReadOnly(false);
    countingDown_ = false;
    showTimeLeft();
}
