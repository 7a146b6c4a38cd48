#pragma once

#include <QString>

#include <optional>

// Where the payment password is remembered from one run to the next, apart
// from the settings file.
class CredentialStore
{
public:
    virtual ~CredentialStore();

    // The password kept by an earlier write; none when there is no entry.
    virtual std::optional<QString> read() = 0;
    virtual void write(const QString& password) = 0;
    // Removes the entry; no entry is not a failure.
    virtual void remove() = 0;

    // False where the password is kept for this run only: no store, or one
    // that failed or did not answer.
    virtual bool remembers() const = 0;
};
