#pragma once

#include "CredentialStore.h"
#include "MemoryCredentialStore.h"

#include <chrono>

namespace QKeychain {
class Job;
}

// The payment password in the platform's credential store (the Secret Service,
// the macOS keychain, the Windows credential manager) through QtKeychain.
//
// The store answers asynchronously and may never answer at all (a locked
// keyring waiting for a prompt, a session bus that hangs). Each call waits in
// a local event loop, so the window keeps painting, for at most `wait`; a
// store that fails or does not answer in time is not asked again in this run,
// and the password is then kept in memory only.
class KeychainCredentialStore final : public CredentialStore
{
public:
    static constexpr const char* SERVICE = "Trovix";
    static constexpr const char* KEY = "payment-password";
    static constexpr std::chrono::milliseconds DEFAULT_WAIT{3000};

    explicit KeychainCredentialStore(std::chrono::milliseconds wait = DEFAULT_WAIT);

    std::optional<QString> read() override;
    void write(const QString& password) override;
    void remove() override;
    bool remembers() const override { return available_; }

private:
    struct Answer
    {
        bool answered = false;
        int error = -1;
        QString text;
    };

    Answer run(QKeychain::Job* job);
    bool succeeded(const Answer& answer, bool missingIsFine);

    std::chrono::milliseconds wait_;
    bool available_ = true;
    MemoryCredentialStore fallback_;
};
