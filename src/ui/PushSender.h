#pragma once

#include "net/HttpClient.h"
#include "ui/PushMessage.h"
#include "ui/PushRequest.h"
#include "ui/PushTarget.h"

#include <QString>
#include <QThread>

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class Clock;

// Sends the phone pushes on a thread of its own, one after another, through
// the program's HTTPS client: certificate checks on, the proxy the user's
// environment names, every wait bounded. Nothing here ever holds up the
// caller, and a push that fails changes nothing but the record.
//
// A push that does not get through is tried again after each of RETRY_WAITS,
// waited on the clock given (the tests' own, or a system clock of its own that
// the sender alone interrupts); a test push is sent once and answered.
class PushSender : public QThread
{
    Q_OBJECT

public:
    // `network`: how requests reach the services (tests: a loopback fake and
    // its CA); `clock`: null for the system's.
    explicit PushSender(NetworkOptions network = {}, Clock* clock = nullptr, QObject* parent = nullptr);
    // Ends the push under way (within about a second) and drops the rest.
    ~PushSender() override;

    // Each returns at once.
    void send(const PushTarget& target, const PushMessage& message);
    void test(const PushTarget& target, const PushMessage& message);

    // Whether pushes are still waiting or under way.
    bool busy() const;

    static constexpr std::array<double, 3> RETRY_WAITS{10, 20, 30}; // seconds: over about a minute

signals:
    // A line for the run record: a push delivered, or each failure, never the address.
    void recordSignal(const QString& text);
    // What the service answered to a test push.
    void testAnswered(const QString& text);

protected:
    void run() override;

private:
    struct Job
    {
        PushTarget target;
        PushMessage message;
        bool test = false;
    };

    void enqueue(Job job);
    void deliver(const Job& job);
    // One attempt: the service's answer, or why there was none.
    PushRequest::Answer attempt(const Job& job);

    std::unique_ptr<Clock> ownClock_;
    Clock& clock_;
    HttpClient client_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool sending_ = false;
    bool stopping_ = false;
};
