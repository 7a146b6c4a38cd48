#include "ui/CredentialStore.h"

CredentialStore::~CredentialStore() = default;

void CredentialStore::readLater(QObject* context, ReadAnswer answered)
{
    const std::optional<QString> password = read();
    if (context)
        answered(password);
}

void CredentialStore::writeLater(const QString& password, QObject* context, WriteAnswer answered)
{
    write(password);
    if (context)
        answered();
}

void CredentialStore::removeLater(QObject* context, WriteAnswer answered)
{
    remove();
    if (context)
        answered();
}
