#pragma once

#include <mutex>
#include <string>

typedef void CURL;
typedef struct x509_store_st X509_STORE;

// The roots a TLS connection trusts, read once per process and shared by every
// libcurl handle and every new connection. Left to itself, libcurl reads and
// parses its CA file again for each new connection: tens of milliseconds for
// the system's store, spent between a reply and the next request whenever that
// request needs a new connection, as the order's first cart and checkout
// requests do.
//
// Same trust as libcurl's own: the same file and directory, the same
// verification flags, verification on. Nothing is ever reloaded, so a change to
// the file takes effect with the next start of the program.
class TrustStore
{
public:
    // The store for a CA file, read on the first call for it; empty: the
    // system's roots, where libcurl looks by default. Never destroyed.
    static const TrustStore& forFile(const std::string& caFile);

    // Makes every new connection of the handle trust this store, and keeps
    // libcurl from reading a CA file or directory of its own.
    void applyTo(CURL* handle) const;

    // Where libcurl looks for the system's roots by default (either may be empty).
    struct Locations
    {
        std::string file;
        std::string directory;
    };
    static Locations systemLocations();

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

private:
    explicit TrustStore(const Locations& locations);

    Locations locations_;
    X509_STORE* store_ = nullptr; // null: the file could not be read, and every handshake fails
};
