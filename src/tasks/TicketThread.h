#pragma once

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
