#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

// A certificate authority made in memory, for the shop that runs on loopback:
// it signs one server certificate that names every shop host. Its own
// certificate, the one clients are to trust, goes to an owner-only temporary
// file, since libcurl reads trusted roots from a file; no key ever leaves memory.
class CertificateAuthority
{
public:
    // The authority that signs the shop's certificate, made once per process.
    static const CertificateAuthority& shop();
    // One that signed nothing of ours, for clients that must refuse the shop.
    static const CertificateAuthority& unrelated();

    // Throws std::runtime_error when OpenSSL or the temporary file fails.
    // `commonName` names the authority in its certificate; the text stays whole in
    // the binary, where a check looks for the practice shop's.
    explicit CertificateAuthority(const char* commonName);
    ~CertificateAuthority();

    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // The PEM file holding the authority's certificate.
    const std::string& caFile() const { return caFile_; }

    // Gives a TLS server context the shop's certificate, signed by this
    // authority, and its key. Throws std::runtime_error.
    void serveShop(ssl_ctx_st* context) const;
    // The same with a certificate this authority signed for a host that is not
    // the shop's: a client must refuse it for the shop's names.
    void serveOtherHost(ssl_ctx_st* context) const;
    // The same with a certificate this authority signs for `hosts`, for a
    // server on loopback that stands in for other services than the shop.
    void serveHosts(ssl_ctx_st* context, const std::vector<std::string>& hosts) const;
    // Writes the shop's certificate (not the authority's) as PEM, for a client
    // that trusts that certificate alone. Throws std::runtime_error.
    void writeShopCertificate(const std::string& path) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string caFile_;
};
