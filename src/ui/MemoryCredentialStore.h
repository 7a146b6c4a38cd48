#pragma once

#include "ui/CredentialStore.h"

// Keeps the password in memory for this run only, where no store of the
// platform can keep it. Nothing goes to a file.
class MemoryCredentialStore final : public CredentialStore
{
public:
    std::optional<QString> read() override { return password_; }
    void write(const QString& password) override { password_ = password; }
    void remove() override { password_.reset(); }
    bool remembers() const override { return false; }

private:
    std::optional<QString> password_;
};
