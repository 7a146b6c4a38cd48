#include "TicketThread.h"

#include "Clock.h"
#include "Session.h"
#include "ShopError.h"

namespace {

// The shop's QR code lives about three minutes: 85 polls two seconds apart.
constexpr int POLL_LIMIT = 85;
constexpr double POLL_PAUSE_SECONDS = 2;

} // namespace

TicketThread::TicketThread(Session& session, QObject* parent) : QThread(parent), session(session) {}

void TicketThread::pause()
{
    _isPause = true;
}

void TicketThread::run()
{
    // An End pressed while no login ran belongs to no run.
    _isPause = false;
    try {
        login();
    } catch (const ShopError&) {
        // A failed request or an unreadable reply ends the login without a text:
        // the window keeps the QR code until the user presses End.
    } catch (...) {
        // Nothing may escape a thread's run; the outcome is the same as above.
    }
}

void TicketThread::login()
{
    const std::optional<std::string> ticket = waitForTicket();
    if (!ticket)
        return;
    if (!session.validateQRcodeTicket(*ticket)) {
        emit ticketSignal(QStringLiteral("二维码信息校验失败"));
        return;
    }
    // The window starts buying as soon as it reads "成功": the flag and the
    // cookie file must be in place before it does.
    session.isLogin = true;
    try {
        session.saveCookies();
    } catch (...) {
        // The login holds for this run; only the next start will not find it.
    }
    emit ticketSignal(QStringLiteral("成功"));
}

// The ticket, or none once the run has been ended with its text. The stop flag
// is read only before a poll: a poll under way and the sleep after it finish.
std::optional<std::string> TicketThread::waitForTicket()
{
    for (int poll = 0; poll < POLL_LIMIT; ++poll) {
        if (_isPause) {
            emit ticketSignal(QStringLiteral("已取消登录"));
            return std::nullopt;
        }
        const TicketResult result = session.getQRcodeTicket();
        if (result.hasTicket())
            return result.ticket;
        session.clock().sleep(POLL_PAUSE_SECONDS);
    }
    emit ticketSignal(QStringLiteral("二维码过期，请重新获取扫描"));
    return std::nullopt;
}
