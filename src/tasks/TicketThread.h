#pragma once

#include "tasks/LoginOutcome.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <optional>
#include <string>

class Session;

// Waits on its own thread for the user to scan the QR code, then completes the
// login in the session and reports the outcome as one text, with what it tells.
class TicketThread : public QThread
{
    Q_OBJECT

public:
    explicit TicketThread(Session& session, QObject* parent = nullptr);

    // Begins the text of a login that failed for good; the reason follows.
    static inline const QString LOGIN_FAILED = QStringLiteral("扫码登录失败，请点击“开始”重新获取二维码：");
    // The other texts a run ends with, each sent with its LoginOutcome.
    static inline const QString TICKET_REFUSED = QStringLiteral("二维码信息校验失败");
    static inline const QString LOGIN_SUCCEEDED = QStringLiteral("成功");
    static inline const QString LOGIN_CANCELLED = QStringLiteral("已取消登录");
    static inline const QString QR_EXPIRED = QStringLiteral("二维码过期，请重新获取扫描");

    // Asks a running login to stop at its next check. Returns at once.
    void pause();

signals:
    // The window decides on `outcome`, never on the text.
    void ticketSignal(const QString& text, LoginOutcome outcome);

protected:
    void run() override;

private:
    void login();
    std::optional<std::string> waitForTicket();

    Session& session;
    std::atomic<bool> _isPause{false};
};
