#include "net/TrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

// Called by libcurl for each new connection's TLS context, after it has set the
// context up and before the handshake.
CURLcode useStore(CURL*, void* sslContext, void* store)
{
    if (!store)
        return CURLE_SSL_CACERT_BADFILE; // what libcurl says of a CA file it cannot read
    // The verify store, not the context's own store: libcurl still sets up and
    // writes to the latter, but checks the peer's chain against the former only.
    if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store)) !=
        1)
        return CURLE_SSL_CONNECT_ERROR;
    return CURLE_OK;
}

} // namespace

TrustStore::Locations TrustStore::systemLocations()
{
    Locations locations;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    const char* file = nullptr;
    const char* directory = nullptr;
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file)
        locations.file = file;
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &directory) == CURLE_OK && directory)
        locations.directory = directory;
    return locations;
}

const TrustStore& TrustStore::forFile(const std::string& caFile)
{
    // Never destroyed: connections may hold the stores until the very end.
    static auto* stores = new std::map<std::string, std::unique_ptr<TrustStore>>;
    static std::mutex mutex;
    // Held while a store is read, so that a file is read once even by threads that ask at once.
    std::lock_guard lock(mutex);
    auto& store = (*stores)[caFile];
    if (!store) {
        Locations locations = systemLocations();
        // A CA file of its own replaces libcurl's default file; the default directory stays, as in libcurl.
        if (!caFile.empty())
            locations.file = caFile;
        store.reset(new TrustStore(locations));
    }
    return *store;
}

TrustStore::TrustStore(const Locations& locations) : locations_(locations)
{
    X509_STORE* store = X509_STORE_new();
    bool read = store != nullptr;
    if (read && !locations_.file.empty())
        read = X509_STORE_load_file(store, locations_.file.c_str()) == 1;
    // The directory is only looked into, certificate by certificate, for an issuer the file lacks.
    if (read && !locations_.directory.empty())
        read = X509_STORE_load_path(store, locations_.directory.c_str()) == 1;
    if (read) {
        // The flags libcurl sets on the stores it makes itself: an intermediate
        // in the store counts as a root, and the store's roots are tried first.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        store_ = store;
    } else {
        X509_STORE_free(store);
    }
    // Whatever OpenSSL noted on the way must not show up in a later, unrelated error.
    ERR_clear_error();
}

void TrustStore::applyTo(CURL* handle) const
{
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useStore) != CURLE_OK) {
        // A TLS library without the hook: libcurl reads the file itself, as before.
        if (!locations_.file.empty())
            curl_easy_setopt(handle, CURLOPT_CAINFO, locations_.file.c_str());
        return;
    }
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store_);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}
