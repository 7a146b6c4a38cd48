#pragma once

#include "ui/CredentialStore.h"

#include <functional>
#include <utility>

// Another store with a test's call run on the window's thread each time the
// window writes or removes the password, before the store is asked: a Start
// does so after the settings file is written, so a test can act from inside
// the click there.
class HookedCredentialStore final : public CredentialStore
{
public:
    explicit HookedCredentialStore(CredentialStore& real) : real_(real) {}

    // Runs at the next write or removal only.
    void beforeNextWrite(std::function<void()> hook) { hook_ = std::move(hook); }

    std::optional<QString> read() override { return real_.read(); }
    void write(const QString& password) override { real_.write(password); }
    void remove() override { real_.remove(); }
    bool remembers() const override { return real_.remembers(); }

    void readLater(QObject* context, ReadAnswer answered) override
    {
        real_.readLater(context, std::move(answered));
    }
    void writeLater(const QString& password, QObject* context, WriteAnswer answered) override
    {
        runHook();
        real_.writeLater(password, context, std::move(answered));
    }
    void removeLater(QObject* context, WriteAnswer answered) override
    {
        runHook();
        real_.removeLater(context, std::move(answered));
    }

private:
    void runHook()
    {
        if (const auto hook = std::exchange(hook_, nullptr))
            hook();
    }

    CredentialStore& real_;
    std::function<void()> hook_;
};
