#pragma once

#include <QString>
#include <QThread>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

class Session;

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
    BuyerThread(Session& session, const nlohmann::ordered_json& config, QObject* parent = nullptr);

    // Asks the purchase to stop at the top of its next polling pass. Returns at once.
    void pause();

    const TaskParam& taskParam() const { return taskParam_; }

signals:
    void infoSignal(const QString& text);

protected:
    void run() override;

private:
    // One polling pass after the stop check; true once the order is placed.
    bool runPass(const QString& sku);
    QString timeOfDay() const;

    Session& session;
    TaskParam taskParam_;
    std::atomic<bool> _isPause{false};
};
