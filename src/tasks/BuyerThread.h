#pragma once

#include "shop/Session.h"
#include "tasks/PurchaseStep.h"

#include <QString>
#include <QThread>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QueryPace;
class Timer;

// One purchase task's parameters, copied from the settings record.
struct TaskParam
{
    std::string skuId;
    std::string areaId;
    int count = 1;
    int stockInterval = 3;
    QString buyTime;
};

// Carries out one purchase on its own thread: waits for the start time, polls
// the stock and, once the item is in stock, prepares the cart and orders.
class BuyerThread : public QThread
{
    Q_OBJECT

public:
    // `ordersAtStart`: the session's order count to compare against, taken
    // when the user pressed Start; an order counted since ends the purchase
    // without another. Without it, the count now.
    BuyerThread(Session& session, const nlohmann::ordered_json& config, int ordersAtStart,
                QObject* parent = nullptr);
    BuyerThread(Session& session, const nlohmann::ordered_json& config, QObject* parent = nullptr);

    // The texts that end a run: an order placed; a submission whose reply never
    // came; and a purchase that orders nothing because an order was placed, or
    // may have been, while it was waiting for its first pass.
    static inline const QString ORDER_PLACED = QStringLiteral("下单成功");
    static inline const QString ORDER_OUTCOME_UNKNOWN =
        QStringLiteral("提交订单后未收到回复，订单可能已经提交，请在京东App的订单列表中查看");
    static inline const QString ALREADY_ORDERED = QStringLiteral("上一次下单已成功，本次未再下单");
    static inline const QString ALREADY_SUBMITTED =
        QStringLiteral("上一次提交订单后未收到回复，本次未再下单，请在京东App的订单列表中查看");
    // A purchase that cannot begin: the item page does not describe an item,
    // or a failure before the first pass, whose text ends with NOT_STARTED.
    static inline const QString ITEM_UNREADABLE = QStringLiteral("获取商品信息失败，请检查SKU是否正确");
    static inline const QString NOT_STARTED = QStringLiteral("，未开始下单");
    // The stock service asked for fewer queries; %1: the seconds until the next one.
    static inline const QString THROTTLED = QStringLiteral("京东限制了查询频率，%1秒后再查询");
    // End stopped the purchase; %1: the time of day.
    static inline const QString PURCHASE_CANCELLED = QStringLiteral("%1 已取消下单");

    // The login is tested again this often while the purchase waits or polls,
    // and once this long before the start time when the wait is longer.
    static constexpr std::chrono::minutes LOGIN_CHECK_EVERY{10};
    static constexpr std::chrono::seconds LOGIN_CHECK_BEFORE_START{90};

    // Asks the purchase to stop at the top of its next polling pass. Returns at once.
    void pause();
    bool isPaused() const { return _isPause; }
    // True from the moment the item is found in stock until that pass ends:
    // the cart is being prepared or the order submitted.
    bool isOrdering() const { return ordering_; }
    // While a polling pass runs: the session's order count when it began.
    // An order that pass places counts for a purchase started meanwhile.
    std::optional<int> ordersBeforePass() const;

    const TaskParam& taskParam() const { return taskParam_; }

signals:
    // A status text and what it tells: the window decides on `step`, never on
    // the text. A text sent without one is a step on the way.
    void infoSignal(const QString& text, PurchaseStep step = PurchaseStep::Progress);
    // A line for the run record alone: the shop's reason for each refused
    // order attempt, which the status line has no room for.
    void recordSignal(const QString& text);
    // A refused order attempt for the status line, with what follows it: the
    // pause before the next attempt, or the next stock query after the last.
    void attemptSignal(const QString& text);
    // A test of the login, between passes or while the purchase waits, found
    // that the shop no longer accepts it. The purchase goes on: a login
    // renewed in the session before the order is the one it orders with.
    void loginExpired();

protected:
    void run() override;

private:
    // One polling pass after the stop check; true once the run is to end.
    bool runPass(const QString& sku);
    // The start time's wait, or none once the run has ended with its text.
    std::unique_ptr<Timer> prepare();
    bool prepareCart();
    // Whether an order went out through the session since this purchase was started.
    bool orderedSinceStart() const;
    QString timeOfDay() const;
    // The login watch: tests the login and says when it has expired.
    void checkLogin();
    bool loginCheckDue() const;
    void watchLoginWhileWaiting(std::chrono::milliseconds left, bool longWait);
    // Between passes: the login test when it is due, then the rest of `seconds`.
    void waitBetweenPasses(double seconds);

    Session& session;
    TaskParam taskParam_;
    std::atomic<bool> _isPause{false};
    std::atomic<bool> ordering_{false};
    std::atomic<int> ordersBeforePass_{NO_PASS};
    const int ordersAtStart_;
    StockPace stockPace_; // what the stock reply of the latest pass asked
    std::int64_t lastLoginCheckMs_ = 0;
    bool checkedBeforeStart_ = false;

    static constexpr int NO_PASS = -1;
};
