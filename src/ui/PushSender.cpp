#include "ui/PushSender.h"

#include "net/TransferError.h"
#include "shop/Clock.h"
#include "shop/CurlFailureText.h"

PushSender::PushSender(NetworkOptions network, Clock* clock, QObject* parent)
    : QThread(parent), ownClock_(clock ? nullptr : Clock::makeSystem()), clock_(clock ? *clock : *ownClock_),
      client_(std::move(network))
{
}

PushSender::~PushSender()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    client_.abort();
    if (ownClock_)
        ownClock_->interrupt();
    wait();
}

void PushSender::send(const PushTarget& target, const PushMessage& message)
{
    enqueue({target, message, false});
}

void PushSender::test(const PushTarget& target, const PushMessage& message)
{
    enqueue({target, message, true});
}

bool PushSender::busy() const
{
    std::lock_guard lock(mutex_);
    return sending_ || !jobs_.empty();
}

void PushSender::enqueue(Job job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    if (!isRunning())
        start();
}

void PushSender::run()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            sending_ = false;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            sending_ = true;
        }
        deliver(job);
    }
}

void PushSender::deliver(const Job& job)
{
    const QString title = job.message.title;
    if (job.test) {
        emit testAnswered(attempt(job).text);
        return;
    }
    const int attempts = static_cast<int>(RETRY_WAITS.size()) + 1;
    for (int tried = 1; tried <= attempts; ++tried) {
        const PushRequest::Answer answer = attempt(job);
        if (answer.delivered) {
            emit recordSignal(QStringLiteral("手机推送“%1”已送达：%2").arg(title, answer.text));
            return;
        }
        if (tried == attempts) {
            emit recordSignal(QStringLiteral("手机推送“%1”未能送达，已尝试 %2 次，不再重试：%3")
                                  .arg(title)
                                  .arg(attempts)
                                  .arg(answer.text));
            return;
        }
        const double wait = RETRY_WAITS[static_cast<std::size_t>(tried - 1)];
        emit recordSignal(QStringLiteral("手机推送“%1”第 %2 次未送达，%3 秒后重试：%4")
                              .arg(title)
                              .arg(tried)
                              .arg(wait)
                              .arg(answer.text));
        clock_.sleep(wait);
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
    }
}

PushRequest::Answer PushSender::attempt(const Job& job)
{
    const PushTarget& target = job.target;
    try {
        return PushRequest::read(
            target, client_.perform(PushRequest::make(target, job.message, clock_.epochMilliseconds())));
    } catch (const TransferError& e) {
        // libcurl's text may name the host of a server of the user's own.
        return {false,
                target.withoutSecrets(
                    QStringLiteral("%1 没有回复：%2")
                        .arg(target.serviceName(), QString::fromStdString(CurlFailureText::inChinese(e))))};
    }
}
