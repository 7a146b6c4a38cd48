// The desktop notifications of a placed order and of an expired QR code, and
// the phone pushes of the moments that need the user.
#include "ui/TrovixUI.h"

#include "shop/Clock.h"
#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"
#include "tasks/TimeFormat.h"
#include "ui/DesktopNotifier.h"

#include <QApplication>

namespace {

// Names from the freedesktop sound theme, which desktops with sound map to their own.
const QString ORDER_SOUND = QStringLiteral("complete");
const QString EXPIRY_SOUND = QStringLiteral("dialog-warning"); // also an order whose outcome is unknown
constexpr const char* NOTICE_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
const QString PRACTICE_ORDER = QStringLiteral("练习下单成功（未真正购买）");
// The phone is read away from the desk: the order waits for the user there.
const QString PAY_REMINDER = QStringLiteral("订单超时未付款会被京东自动取消，请尽快付款。");

} // namespace

void TrovixUI::announceOrder(const TaskParam& task)
{
    const QString time = TimeFormat::format(session.clock().now(), NOTICE_TIME_FORMAT);
    const QString sku = QString::fromStdString(task.skuId);
    if (practice_) {
        const QString body = QStringLiteral("商品SKU %1，数量 %2，已于 %3 在练习商店下单。"
                                            "这只是练习，没有购买任何商品，无需付款。")
                                 .arg(sku, QString::number(task.count), time);
        notify({PRACTICE_ORDER, body, DesktopNotifier::Urgency::Normal, ORDER_SOUND});
        push(PRACTICE_ORDER, body);
    } else {
        const QString body = QStringLiteral("商品SKU %1，数量 %2，已于 %3 下单。请尽快在京东App中付款。")
                                 .arg(sku, QString::number(task.count), time);
        notify({BuyerThread::ORDER_PLACED, body, DesktopNotifier::Urgency::Critical, ORDER_SOUND});
        push(BuyerThread::ORDER_PLACED, body + PAY_REMINDER);
    }
    // The order may have to be paid within minutes: the user is rarely looking.
    QApplication::alert(this);
    raise();
    activateWindow();
}

// As urgent as a placed order: the order may be waiting to be paid, and
// ordering again by hand could buy the item twice.
void TrovixUI::announceOrderUncertain(const TaskParam& task)
{
    const QString time = TimeFormat::format(session.clock().now(), NOTICE_TIME_FORMAT);
    QString body = QStringLiteral("商品SKU %1，数量 %2：%3 提交订单后未收到回复，订单可能已经提交。"
                                  "请在京东App的订单列表中查看，不要重复下单。")
                       .arg(QString::fromStdString(task.skuId), QString::number(task.count), time);
    if (practice_)
        body = QStringLiteral("练习模式，没有购买任何商品。") + body;
    const QString summary = practice_ ? QStringLiteral("练习：订单可能已经提交（未真正购买）")
                                      : QStringLiteral("订单可能已经提交");
    notify({summary, body, practice_ ? DesktopNotifier::Urgency::Normal : DesktopNotifier::Urgency::Critical,
            EXPIRY_SOUND});
    push(summary, body);
    QApplication::alert(this);
    raise();
    activateWindow();
}

void TrovixUI::announceQrExpiry()
{
    const QString time = TimeFormat::format(session.clock().now(), NOTICE_TIME_FORMAT);
    const QString body =
        QStringLiteral("二维码已于 %1 过期，尚未登录。请点击“开始”获取新的二维码，再用京东App扫码。")
            .arg(time);
    notify({TicketThread::QR_EXPIRED, body, DesktopNotifier::Urgency::Normal, EXPIRY_SOUND});
}

// Told once per purchase: every in-stock pass meets the login page again
// until the user logs in anew, and polling goes on meanwhile.
void TrovixUI::announceLoginExpired()
{
    announceLoginGone(
        QStringLiteral("%1 加入购物车或下单时，京东要求重新登录，这次没能下单，程序仍在查询库存。"
                       "请点击“结束”，再点击“开始”用京东App重新扫码登录。"));
}

// Found by the purchase's watch while it waits or polls: a new code is on
// screen already, and the purchase keeps its start time.
void TrovixUI::announceLoginLapsed()
{
    announceLoginGone(
        QStringLiteral("%1 检查登录时发现京东登录已失效。请用京东App扫描窗口中的二维码重新登录；"
                       "购买仍按原定的开始时间进行，扫码后用新的登录下单。"));
    QApplication::alert(this);
}

// `text` has the time in place of %1.
void TrovixUI::announceLoginGone(const QString& text)
{
    QString body = text.arg(TimeFormat::format(session.clock().now(), NOTICE_TIME_FORMAT));
    if (practice_)
        body = QStringLiteral("练习模式，没有购买任何商品。") + body;
    notify({QStringLiteral("京东登录已失效"), body, DesktopNotifier::Urgency::Normal, EXPIRY_SOUND});
    push(QStringLiteral("京东登录已失效"), body);
}

// Pushed only: the window shows the text, but a user away from it would wait
// for an order that no purchase is going to place.
void TrovixUI::announcePurchaseEnded(const QString& text, PurchaseStep step)
{
    if (step != PurchaseStep::NotStarted)
        return;
    const QString time = TimeFormat::format(session.clock().now(), NOTICE_TIME_FORMAT);
    push(QStringLiteral("下单已中止"),
         QStringLiteral("%1：%2。程序没有下单，请回到电脑前查看。").arg(time, text));
}

void TrovixUI::notify(DesktopNotifier::Notice notice)
{
    notice.summary = withoutSecrets(notice.summary);
    notice.body = withoutSecrets(notice.body);
    notifier().show(notice);
}

DesktopNotifier& TrovixUI::notifier()
{
    if (!notifier_) {
        notifier_ =
            new DesktopNotifier(notificationBus_ ? *notificationBus_ : QDBusConnection::sessionBus(), this);
        connect(notifier_, &DesktopNotifier::clicked, this, &TrovixUI::bringToFront);
    }
    return *notifier_;
}

void TrovixUI::bringToFront()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}
