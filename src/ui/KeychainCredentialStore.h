#pragma once

#include "ui/CredentialStore.h"
#include "ui/MemoryCredentialStore.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace QKeychain {
class Job;
}

// One entry (the payment password, or the phone push's target) in the platform's credential store (the Secret
// Service, the macOS keychain, the Windows credential manager) through QtKeychain.
//
// The store answers asynchronously, perhaps only minutes later (a locked
// keyring answers once the user has dealt with its unlock prompt), perhaps
// never (a session bus that hangs). The window asks through the *Later calls,
// which wait for the answer as long as it takes, without holding anything up.
// The blocking calls wait in a local event loop, so the window keeps painting,
// for at most `wait`. A store that fails, or does not answer a blocking call
// in time, is not asked again in this run, and the password is then kept in
// memory only.
class KeychainCredentialStore final : public CredentialStore
{
public:
    static constexpr const char* SERVICE = "Trovix";
    static constexpr const char* KEY = "payment-password";
    // The phone push's target: its address holds the push service's key.
    static constexpr const char* PUSH_KEY = "push-address";
    static constexpr std::chrono::milliseconds DEFAULT_WAIT{3000};

    explicit KeychainCredentialStore(std::chrono::milliseconds wait = DEFAULT_WAIT, const char* key = KEY);

    std::optional<QString> read() override;
    void write(const QString& password) override;
    void remove() override;
    bool remembers() const override { return available_; }

    void readLater(QObject* context, ReadAnswer answered) override;
    void writeLater(const QString& password, QObject* context, WriteAnswer answered) override;
    void removeLater(QObject* context, WriteAnswer answered) override;

private:
    struct Answer
    {
        bool answered = false;
        int error = -1;
        QString text;
    };

    Answer run(QKeychain::Job* job);
    // Starts the job and hands its answer to `answered` from the event loop.
    void runLater(QKeychain::Job* job, QObject* context, std::function<void(const Answer&)> answered);
    bool succeeded(const Answer& answer, bool missingIsFine);

    std::chrono::milliseconds wait_;
    QString key_;
    bool available_ = true;
    MemoryCredentialStore fallback_;
    // The connections of the jobs under way end with the store.
    QObject guard_;
};
