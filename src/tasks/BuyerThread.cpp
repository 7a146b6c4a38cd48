#include "BuyerThread.h"

#include "Session.h"

BuyerThread::BuyerThread(Session& session, const nlohmann::ordered_json& config, QObject* parent)
    : QThread(parent), session(session)
{
    (void)config;
}

void BuyerThread::pause()
{
    _isPause = true;
}

void BuyerThread::run() {}
