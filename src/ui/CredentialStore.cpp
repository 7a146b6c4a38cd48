/*
 * Defines the destructor out of line, anchoring the interface's vtable here.
 */
#include "CredentialStore.h"

CredentialStore::~CredentialStore() = default;
