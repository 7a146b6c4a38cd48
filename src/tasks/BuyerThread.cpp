#include "tasks/BuyerThread.h"

#include "shop/Clock.h"
#include "shop/Session.h"
#include "shop/ShopError.h"
#include "tasks/QueryPace.h"
#include "tasks/ThreadHandOver.h"
#include "tasks/TimeFormat.h"
#include "tasks/Timer.h"

#include <QScopeGuard>

#include <malloc.h>

#include <cmath>
#include <exception>
#include <memory>

namespace {

constexpr int submitRetry = 3;
constexpr int submitInterval = 5;

std::string textOf(const nlohmann::ordered_json& config, const char* key)
{
    // A missing key and a value of another type both give an empty string, so the constructor
    // never throws over them.
    const auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reading the item page frees a couple of MiB that glibc keeps resident in
// the worker's arena, for the whole wait and all the polling, unless asked to
// hand them back. Asking walks the heap: never between the start time and
// the first stock query.
void returnFreedMemory()
{
    ::malloc_trim(0);
}

int numberOf(const nlohmann::ordered_json& config, const char* key, int fallback)
{
    const auto it = config.find(key);
    // Only JSON integers count: for "count", 2 is taken, while "2" or 2.5 gives the fallback 1.
    return it != config.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

} // namespace

BuyerThread::BuyerThread(Session& session, const nlohmann::ordered_json& config, QObject* parent)
    : BuyerThread(session, config, session.ordersSubmitted(), parent)
{
}

BuyerThread::BuyerThread(Session& session, const nlohmann::ordered_json& config, int ordersAtStart,
                         QObject* parent)
    : QThread(parent), session(session), ordersAtStart_(ordersAtStart)
{
    ThreadHandOver::announceEnd(this);
    taskParam_.skuId = textOf(config, "skuId");
    taskParam_.areaId = textOf(config, "areaId");
    taskParam_.count = numberOf(config, "count", 1);
    taskParam_.stockInterval = numberOf(config, "stockInterval", 3);
    taskParam_.buyTime = QString::fromStdString(textOf(config, "buyTime"));
}

void BuyerThread::pause()
{
    // Nothing resets the flag, and run() reads it only after the start-time wait, so a pause
    // during that wait shows no effect until the wait ends.
    _isPause = true;
}

std::optional<int> BuyerThread::ordersBeforePass() const
{
    const int orders = ordersBeforePass_;
    if (orders == NO_PASS)
        return std::nullopt;
    return orders;
}

QString BuyerThread::timeOfDay() const
{
    return TimeFormat::timeOfDay(session.clock().now());
}

void BuyerThread::run()
{
    // Connections kept open for the order would sit half-closed until the next purchase.
    const auto closeOrderHosts = qScopeGuard([this] { session.closeOrderHosts(); });
    const std::unique_ptr<Timer> timer = prepare();
    if (!timer)
        return;
    timer->prepareAhead(Timer::PREPARE_AHEAD, [this] { session.prepareOrderHosts(); });

    emit infoSignal(QStringLiteral("定时中，将于 %1 开始执行").arg(taskParam_.buyTime));
    if (const auto notice = session.shopClock().notice())
        emit infoSignal(QString::fromStdString(*notice));
    // A start time at hand: the login was tested at start-up or has just been
    // made, and a test now could only hold back the first query.
    lastLoginCheckMs_ = session.clock().epochMilliseconds();
    const bool longWait = !timer->startsWithin(LOGIN_CHECK_BEFORE_START);
    if (longWait)
        checkLogin();
    timer->watchWhileWaiting(
        [this, longWait](std::chrono::milliseconds left) { watchLoginWhileWaiting(left, longWait); });
    // While the purchase waits, or after its first pass when the start time has come.
    bool memoryReturned = false;
    if (!timer->startsWithin(std::chrono::seconds(1))) {
        returnFreedMemory();
        memoryReturned = true;
    }
    timer->start();

    const QString sku = QString::fromStdString(taskParam_.skuId);
    QueryPace pace(taskParam_.stockInterval);
    while (true) {
        {
            // Two purchases on one session share the one cart: their passes
            // never overlap. Only a pass holds the lock, so a stopped purchase
            // that is only waiting never holds back a new one.
            std::lock_guard pass(session.purchaseMutex);
            // Marked before the stop check: a worker stopped before the window
            // looks either shows this pass or orders nothing in it.
            ordersBeforePass_ = session.ordersSubmitted();
            const auto passEnded = qScopeGuard([this] {
                ordering_ = false;
                ordersBeforePass_ = NO_PASS;
            });
            if (_isPause) {
                emit infoSignal(PURCHASE_CANCELLED.arg(timeOfDay()), PurchaseStep::Cancelled);
                return;
            }
            // A purchase started again (End, then Start) while an earlier one was
            // ordering would otherwise find the item in stock and order it twice.
            if (orderedSinceStart()) {
                emit infoSignal(session.lastOrderUncertain() ? ALREADY_SUBMITTED : ALREADY_ORDERED,
                                PurchaseStep::EndedWithoutOrder);
                return;
            }
            stockPace_ = {};
            try {
                if (runPass(sku))
                    return;
            } catch (const ShopError& e) {
                // A login the shop no longer accepts is told apart, for the
                // window to announce; the purchase polls on.
                const bool expired = e.kind() == ShopError::Kind::LoginExpired;
                emit infoSignal(QString::fromUtf8(e.what()),
                                expired ? PurchaseStep::LoginExpired : PurchaseStep::Progress);
            } catch (const std::exception& e) {
                emit infoSignal(QString::fromUtf8(e.what()), PurchaseStep::Progress);
            }
        }
        const double wait = pace.next(stockPace_);
        if (pace.slowed())
            emit infoSignal(THROTTLED.arg(static_cast<int>(std::ceil(wait))));
        if (!memoryReturned) {
            returnFreedMemory();
            memoryReturned = true;
        }
        waitBetweenPasses(wait);
    }
}

// A purchase that cannot begin says why: the window would otherwise show one
// under way while none runs.
std::unique_ptr<Timer> BuyerThread::prepare()
{
    std::unique_ptr<Timer> timer;
    QString badStartTime;
    try {
        timer = std::make_unique<Timer>(taskParam_.buyTime, 0.5, session.clock());
    } catch (const std::exception& e) {
        badStartTime = QString::fromUtf8(e.what()) + NOT_STARTED;
    }
    // A start time that is near or past: the connections open while the item
    // page loads, and the first stock query finds them open.
    if (timer && timer->startsWithin(Timer::PREPARE_AHEAD))
        session.prepareOrderHosts();
    try {
        session.fetchItemDetail(taskParam_.skuId);
    } catch (const ShopError& e) {
        const bool pageRead = e.kind() == ShopError::Kind::Shop || e.kind() == ShopError::Kind::Parse;
        emit infoSignal(
            pageRead ? ITEM_UNREADABLE
                     : QStringLiteral("获取商品信息失败：%1%2").arg(QString::fromUtf8(e.what()), NOT_STARTED),
            PurchaseStep::NotStarted);
        return nullptr;
    }
    // The item page's failure, when there is one, is the one told.
    if (!timer)
        emit infoSignal(badStartTime, PurchaseStep::NotStarted);
    return timer;
}

bool BuyerThread::runPass(const QString& sku)
{
    bool available = false;
    try {
        available = session.getItemStock(taskParam_.skuId, 1, taskParam_.areaId, &stockPace_);
    } catch (const ShopError& e) {
        // A service that turns a query away answers with a page of its own,
        // which is no stock data: the wait it asked for says it all.
        if (stockPace_.slowDown() && e.kind() == ShopError::Kind::Parse)
            return false;
        throw;
    }
    if (!available) {
        // The wait the shop asked for is said after the pass, in this text's place.
        if (stockPace_.slowDown())
            return false;
        emit infoSignal(QStringLiteral("%1 不满足下单条件，%2s后进行下一次查询")
                            .arg(timeOfDay())
                            .arg(taskParam_.stockInterval));
        return false;
    }
    ordering_ = true;
    emit infoSignal(QStringLiteral("%1 满足下单条件，开始执行").arg(sku));
    if (!prepareCart()) {
        emit infoSignal(QStringLiteral("%1 加入购物车失败，%2s后进行下一次查询")
                            .arg(timeOfDay())
                            .arg(taskParam_.stockInterval));
        return false;
    }
    try {
        const auto refused = [this](int attempt, const std::string& reason) {
            emit recordSignal(QStringLiteral("第 %1 次提交订单未成功：%2")
                                  .arg(attempt)
                                  .arg(QString::fromStdString(reason)));
            const QString next = attempt < submitRetry
                                     ? QStringLiteral("%1s后再次提交").arg(submitInterval)
                                     : QStringLiteral("%1s后进行下一次查询").arg(taskParam_.stockInterval);
            emit attemptSignal(QStringLiteral("第 %1 次提交订单未成功，%2：%3")
                                   .arg(attempt)
                                   .arg(next, QString::fromStdString(reason)));
        };
        if (!session.submitOrderWitchTry(submitRetry, submitInterval, refused))
            return false;
    } catch (const ShopError& e) {
        if (e.kind() != ShopError::Kind::OutcomeUnknown)
            throw;
        // Another attempt could place a second order: the user has to look.
        emit infoSignal(ORDER_OUTCOME_UNKNOWN, PurchaseStep::OrderOutcomeUnknown);
        return true;
    }
    emit infoSignal(ORDER_PLACED, PurchaseStep::OrderPlaced);
    return true;
}

// An add or change whose reply never came is not sent again: the pass ends as
// for a refusal, and the next pass sets the line's quantity anew.
bool BuyerThread::prepareCart()
{
    try {
        return session.prepareCart(taskParam_.skuId, taskParam_.count, taskParam_.areaId);
    } catch (const ShopError& e) {
        if (e.kind() != ShopError::Kind::OutcomeUnknown)
            throw;
        return false;
    }
}

bool BuyerThread::orderedSinceStart() const
{
    return session.ordersSubmitted() != ordersAtStart_;
}

// Made by this worker alone, on the session's HTTP session, whose jar takes
// each access under its own lock: a QR login that renews the login on the
// login worker's thread meanwhile only adds its cookies to that same jar,
// which the next cart and order requests send.
void BuyerThread::checkLogin()
{
    // A stopped purchase has no login to watch: the window has moved on.
    if (_isPause)
        return;
    const LoginCheck found = session.checkLogin();
    lastLoginCheckMs_ = session.clock().epochMilliseconds();
    if (found == LoginCheck::Expired)
        emit loginExpired();
}

bool BuyerThread::loginCheckDue() const
{
    const auto since = std::chrono::milliseconds(session.clock().epochMilliseconds() - lastLoginCheckMs_);
    return since >= LOGIN_CHECK_EVERY;
}

// The last test comes about LOGIN_CHECK_BEFORE_START ahead, early enough for a
// scan, and none after it: a test that stalls on a slow shop must never hold
// back the start time.
void BuyerThread::watchLoginWhileWaiting(std::chrono::milliseconds left, bool longWait)
{
    if (left > LOGIN_CHECK_BEFORE_START) {
        if (loginCheckDue())
            checkLogin();
        return;
    }
    if (longWait && !checkedBeforeStart_) {
        checkedBeforeStart_ = true;
        checkLogin();
    }
}

// The login test's time comes out of the wait, so that it delays the next
// pass only when it lasts longer than the wait.
void BuyerThread::waitBetweenPasses(double seconds)
{
    if (!loginCheckDue()) {
        session.clock().sleep(seconds);
        return;
    }
    const std::int64_t began = session.clock().epochMilliseconds();
    checkLogin();
    const double left = seconds - static_cast<double>(session.clock().epochMilliseconds() - began) / 1000.0;
    if (left > 0)
        session.clock().sleep(left);
}
