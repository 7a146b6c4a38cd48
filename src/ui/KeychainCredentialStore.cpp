#include "ui/KeychainCredentialStore.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <qt6keychain/keychain.h>

KeychainCredentialStore::KeychainCredentialStore(std::chrono::milliseconds wait, const char* key)
    : wait_(wait), key_(QString::fromLatin1(key))
{
}

std::optional<QString> KeychainCredentialStore::read()
{
    if (!available_)
        return fallback_.read();
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(SERVICE));
    job->setKey(key_);
    const Answer answer = run(job);
    if (answer.answered && answer.error == QKeychain::NoError)
        return answer.text;
    if (succeeded(answer, true))
        return std::nullopt;
    return fallback_.read();
}

void KeychainCredentialStore::write(const QString& password)
{
    if (available_) {
        auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(SERVICE));
        job->setKey(key_);
        job->setTextData(password);
        if (succeeded(run(job), false))
            return;
    }
    fallback_.write(password);
}

void KeychainCredentialStore::remove()
{
    if (available_) {
        auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(SERVICE));
        job->setKey(key_);
        if (succeeded(run(job), true))
            return;
    }
    fallback_.remove();
}

void KeychainCredentialStore::readLater(QObject* context, ReadAnswer answered)
{
    if (!available_) {
        CredentialStore::readLater(context, std::move(answered));
        return;
    }
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(SERVICE));
    job->setKey(key_);
    runLater(job, context, [this, answered = std::move(answered)](const Answer& answer) {
        if (answer.error == QKeychain::NoError)
            answered(answer.text);
        else if (succeeded(answer, true))
            answered(std::nullopt);
        else
            answered(fallback_.read());
    });
}

void KeychainCredentialStore::writeLater(const QString& password, QObject* context, WriteAnswer answered)
{
    if (!available_) {
        CredentialStore::writeLater(password, context, std::move(answered));
        return;
    }
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(SERVICE));
    job->setKey(key_);
    job->setTextData(password);
    runLater(job, context, [this, password, answered = std::move(answered)](const Answer& answer) {
        if (!succeeded(answer, false))
            fallback_.write(password);
        answered();
    });
}

void KeychainCredentialStore::removeLater(QObject* context, WriteAnswer answered)
{
    if (!available_) {
        CredentialStore::removeLater(context, std::move(answered));
        return;
    }
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(SERVICE));
    job->setKey(key_);
    runLater(job, context, [this, answered = std::move(answered)](const Answer& answer) {
        if (!succeeded(answer, true))
            fallback_.remove();
        answered();
    });
}

// The answer comes through the store's own connection, so a store gone first
// hears nothing; a context gone first is not called.
void KeychainCredentialStore::runLater(QKeychain::Job* job, QObject* context,
                                       std::function<void(const Answer&)> answered)
{
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    QObject::connect(
        job, &QKeychain::Job::finished, &guard_,
        [guarded = QPointer<QObject>(context), answered = std::move(answered)](QKeychain::Job* finished) {
            if (!guarded)
                return;
            Answer answer;
            answer.answered = true;
            answer.error = finished->error();
            if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
                answer.text = reader->textData();
            answered(answer);
        });
    job->start();
}

// A failed or silent store is given up for the rest of the run: QtKeychain runs
// its jobs one after another, so a job that never ends would hold up every
// later one, and each would cost the user another wait.
bool KeychainCredentialStore::succeeded(const Answer& answer, bool missingIsFine)
{
    if (answer.answered &&
        (answer.error == QKeychain::NoError || (missingIsFine && answer.error == QKeychain::EntryNotFound)))
        return true;
    available_ = false;
    return false;
}

// Takes the job; it deletes itself once it has finished, also when that is
// after the wait has given up on it (deleting a running job would leave the
// store's callback with a dangling pointer).
KeychainCredentialStore::Answer KeychainCredentialStore::run(QKeychain::Job* job)
{
    // Never a clear-text copy in QSettings where the platform has no store.
    job->setInsecureFallback(false);
    job->setAutoDelete(true);

    Answer answer;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&answer, &loop](QKeychain::Job* finished) {
        answer.answered = true;
        answer.error = finished->error();
        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            answer.text = reader->textData();
        loop.quit();
    });
    job->start();
    timer.start(wait_);
    // Paint events go on; clicks and keys wait, so no handler runs again
    // underneath the one that is waiting here.
    if (!answer.answered)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return answer;
}
