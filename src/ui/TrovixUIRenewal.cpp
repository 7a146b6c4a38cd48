// A login renewed while a purchase waits or polls: the purchase's watch found
// it expired, the window shows a new QR code at once, and the scan puts the
// new login into the session the purchase orders with.
#include "ui/TrovixUI.h"

#include "shop/Clock.h"
#include "shop/ShopError.h"
#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"
#include "tasks/TimeFormat.h"

namespace {

const QString LOGIN_LAPSED = QStringLiteral(
    "%1 检查登录时发现京东登录已失效，请用京东App扫描二维码重新登录；开始时间不变，扫码前仍按时查询库存");
const QString RENEWED_WHILE_PURCHASING =
    QStringLiteral("已重新登录，购买按原定的开始时间继续，用新的登录下单");
const QString RENEWED = QStringLiteral("已重新登录");
const QString RENEWAL_LATER = QStringLiteral("；购买仍在进行，下次检查登录时（10分钟内）将再显示二维码");

} // namespace

void TrovixUI::loginExpiredWhileWaiting()
{
    // Renewed meanwhile: the scan that was under way when the test went out.
    if (session.isLogin)
        return;
    setStatus(LOGIN_LAPSED.arg(TimeFormat::timeOfDay(session.clock().now())));
    // Told once until a scan renews the login: the watch finds it expired
    // every ten minutes until then.
    if (!loginExpiryAnnounced_) {
        loginExpiryAnnounced_ = true;
        announceLoginLapsed();
    }
    renewLogin();
}

// A code shown already stays until its run ends: a second one would replace
// a code the user may be scanning right now.
void TrovixUI::renewLogin()
{
    if (renewingLogin_ && ticketThread->isRunning())
        return;
    renewingLogin_ = true;
    const int runBefore = loginRun_;
    try {
        qrLogin();
    } catch (const ShopError& e) {
        renewingLogin_ = false;
        addStatusLine(QString::fromUtf8(e.what()) + RENEWAL_LATER);
        return;
    }
    // A login that came in while the image was fetched: no run polls for the code.
    if (loginRun_ == runBefore) {
        renewingLogin_ = false;
        showQrCode(false);
    }
}

// The purchase was never touched by the renewal: it only finds the new
// login's cookies in the session's jar, or goes on as before without them.
void TrovixUI::endLoginRenewal(const QString& text, LoginOutcome outcome)
{
    renewingLogin_ = false;
    showQrCode(false);
    const bool purchasing = buyerThread && buyerThread->isRunning() && !buyerThread->isPaused();
    if (outcome == LoginOutcome::Succeeded) {
        loginExpiryAnnounced_ = false; // a later expiry is told again
        setStatus(purchasing ? RENEWED_WHILE_PURCHASING : RENEWED);
        return;
    }
    setStatus(purchasing ? text + RENEWAL_LATER : text);
}
