#include "TicketThread.h"

#include "Session.h"

TicketThread::TicketThread(Session& session, QObject* parent) : QThread(parent), session(session) {}

void TicketThread::pause()
{
    _isPause = true;
}

void TicketThread::run()
{
    _isPause = false;
}
