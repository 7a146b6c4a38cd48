#include "tasks/TicketThread.h"

#include "shop/Clock.h"
#include "shop/Session.h"
#include "shop/ShopError.h"
#include "tasks/ThreadHandOver.h"

#include <exception>

namespace {

// The shop's QR code lives about three minutes: 85 polls two seconds apart.
constexpr int POLL_LIMIT = 85;
constexpr double POLL_PAUSE_SECONDS = 2;
// A poll that fails is tried again at the next tick; this many failures in a
// row mean the network or the shop is gone for longer than a scan takes.
constexpr int FAILED_POLL_LIMIT = 3;

QString failureText(const std::exception& e)
{
    return TicketThread::LOGIN_FAILED + QString::fromUtf8(e.what());
}

} // namespace

TicketThread::TicketThread(Session& session, QObject* parent) : QThread(parent), session(session)
{
    ThreadHandOver::announceEnd(this);
}

void TicketThread::pause()
{
    _isPause = true;
}

void TicketThread::run()
{
    // An End pressed while no login ran belongs to no run.
    _isPause = false;
    // The user may be confirming on the phone right now: a login that ends
    // must say so, or the scan would be lost without a word.
    try {
        login();
    } catch (const std::exception& e) {
        emit ticketSignal(failureText(e), LoginOutcome::Failed);
    } catch (...) {
        emit ticketSignal(LOGIN_FAILED + QStringLiteral("未知错误"), LoginOutcome::Failed);
    }
}

void TicketThread::login()
{
    const std::optional<std::string> ticket = waitForTicket();
    if (!ticket)
        return;
    if (!session.validateQRcodeTicket(*ticket)) {
        emit ticketSignal(TICKET_REFUSED, LoginOutcome::Failed);
        return;
    }
    // The window starts buying as soon as it hears of the login: the flag and
    // the cookie file must be in place before it does.
    session.isLogin = true;
    try {
        session.saveCookies();
    } catch (...) {
        // The login holds for this run; only the next start will not find it.
    }
    emit ticketSignal(LOGIN_SUCCEEDED, LoginOutcome::Succeeded);
}

// The ticket, or none once the run has been ended with its text. The stop flag
// is read only before a poll: a poll under way and the sleep after it finish.
std::optional<std::string> TicketThread::waitForTicket()
{
    int failedInARow = 0;
    for (int poll = 0; poll < POLL_LIMIT; ++poll) {
        if (_isPause) {
            emit ticketSignal(LOGIN_CANCELLED, LoginOutcome::Cancelled);
            return std::nullopt;
        }
        // Retries keep the cadence: the code's lifetime and the shop's load
        // are the same as for polls that succeed.
        try {
            const TicketResult result = session.getQRcodeTicket();
            failedInARow = 0;
            if (result.hasTicket())
                return result.ticket;
        } catch (const ShopError&) {
            if (++failedInARow == FAILED_POLL_LIMIT)
                throw;
        }
        session.clock().sleep(POLL_PAUSE_SECONDS);
    }
    emit ticketSignal(QR_EXPIRED, LoginOutcome::QrExpired);
    return std::nullopt;
}
