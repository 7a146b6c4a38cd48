#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// Where a secret is remembered from one run to the next, apart from the
// settings file: the payment password, and the phone push's target, each in
// a store of its own. The calls name it the password.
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
    // that failed.
    virtual bool remembers() const = 0;

    // The same without waiting, for the window: each returns at once, and its
    // callback runs on this thread once the store has answered, however long
    // that takes (a locked keyring answers when its unlock prompt does), or
    // never. A callback whose `context` is gone by then is dropped. The store
    // answers in the order asked. By default the store answers at once.
    using ReadAnswer = std::function<void(std::optional<QString> password)>;
    using WriteAnswer = std::function<void()>;
    virtual void readLater(QObject* context, ReadAnswer answered);
    virtual void writeLater(const QString& password, QObject* context, WriteAnswer answered);
    virtual void removeLater(QObject* context, WriteAnswer answered);
};
