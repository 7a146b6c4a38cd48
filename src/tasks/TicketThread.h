#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <optional>
#include <string>

class Session;

// Waits on its own thread for the user to scan the QR code, then completes the
// login in the session and reports the outcome as one text.
class TicketThread : public QThread
{
    Q_OBJECT

public:
    explicit TicketThread(Session& session, QObject* parent = nullptr);

    // Begins the text of a login that failed for good; the reason follows.
    static inline const QString LOGIN_FAILED = QStringLiteral("扫码登录失败，请点击“开始”重新获取二维码：");

    // Asks a running login to stop at its next check. Returns at once.
    void pause();

signals:
    void ticketSignal(const QString& text);

protected:
    void run() override;

private:
    void login();
    std::optional<std::string> waitForTicket();

    Session& session;
    std::atomic<bool> _isPause{false};
};
