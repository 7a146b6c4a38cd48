#include "practice/CertificateAuthority.h"

#include "shop/ShopHosts.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct NumberDeleter
{
    void operator()(BIGNUM* number) const { BN_free(number); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen or fdopen does not reach
// fclose, which must not be given null.
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// RSA 2048, as the shop's certificates have: a TLS handshake costs what it
// costs against the real shop.
constexpr unsigned RSA_BITS = 2048;
// 315,360,000 seconds, ten years of 365 days, which still fits a 32-bit long.
constexpr long VALID_SECONDS = 10L * 365 * 24 * 3600;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("练习商店无法生成它的证书（cannot ") + what + "）");
}

Key makeKey()
{
    Key key(EVP_RSA_gen(RSA_BITS));
    check(key != nullptr, "make a key");
    return key;
}

// `value` is in OpenSSL's configuration syntax. The context supplies what that text refers to:
// "hash" digests the certificate's own public key, and "keyid" copies the issuer's key identifier.
// The public key must therefore be set before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "write an extension");
    // X509_add_ext stores a copy, so ours is freed whether or not that worked. The result is kept
    // in a variable so that check can throw only after the free.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, "add an extension");
}

// Every shop host, as a certificate's subject alternative names.
std::string shopHostNames()
{
    // Only the first entry goes without a comma: hosts a and b give "DNS:a,DNS:b", the form
    // addExtension passes to OpenSSL.
    std::string hosts;
    for (const char* host :
         {ShopHosts::passport, ShopHosts::qr, ShopHosts::order, ShopHosts::item, ShopHosts::list,
          ShopHosts::stock, ShopHosts::api, ShopHosts::cart, ShopHosts::trade})
        hosts += (hosts.empty() ? "DNS:" : ",DNS:") + std::string(host);
    return hosts;
}

// A certificate for `key` under `commonName`, with a random serial, valid from
// a day ago; its issuer and signing key are its own when none are given. A
// server certificate names the hosts `altNames`.
Certificate makeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                            const std::string& altNames = {})
{
    Certificate certificate(X509_new());
    check(certificate != nullptr, "make a certificate");
    X509* c = certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    check(X509_set_version(c, 2) == 1, "set the version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "draw a serial");
    // With the top bit clear, the DER integer needs no leading zero byte and stays within 16
    // bytes.
    serial[0] &= 0x7f; // positive
    const std::unique_ptr<BIGNUM, NumberDeleter> number(BN_bin2bn(serial, sizeof serial, nullptr));
    // Writes into the certificate's own serial field, so there is no new integer to free.
    check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(c)) != nullptr, "set the serial");

    check(X509_gmtime_adj(X509_getm_notBefore(c), -24 * 3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(c), VALID_SECONDS) != nullptr,
          "set the validity");
    // This points into the certificate: the entry added below changes the subject directly, and
    // the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(c);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
          "set the name");
    // A root takes its own subject as issuer, so the subject must be filled in by now.
    check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "set the issuer");
    check(X509_set_pubkey(c, key) == 1, "set the key");

    X509* signer = issuer ? issuer : c;
    if (issuer) {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(c, signer, NID_ext_key_usage, "serverAuth");
        addExtension(c, signer, NID_subject_alt_name, altNames.c_str());
        // Copies the root's subject key identifier, which exists because the other branch adds one
        // to each root.
        addExtension(c, signer, NID_authority_key_identifier, "keyid");
    } else {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(c, signer, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, hence the test for more than zero.
    check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign a certificate");
    return certificate;
}

// Writes the certificate to a new owner-only file in the temporary directory.
std::string writeTemporaryPem(X509* certificate)
{
    std::string path = (std::filesystem::temp_directory_path() / "trovix-ca-XXXXXX.pem").string();
    // Replaces the six X characters inside `path` itself. The 4 is the length of ".pem", which has
    // to stay at the end.
    const int fd = ::mkstemps(path.data(), 4); // 0600
    check(fd >= 0, "make a temporary file");
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "w"));
    // Once fdopen succeeds, the stream owns the descriptor; when it fails, the descriptor must be
    // closed by hand.
    if (!file)
        ::close(fd);
    // The flush brings out a write error here, while it can still be reported; the deleter ignores
    // what fclose returns.
    const bool written = file && PEM_write_X509(file.get(), certificate) == 1 && std::fflush(file.get()) == 0;
    // The caller gets no path when check throws, so the file has to be removed first.
    if (!written)
        ::unlink(path.c_str());
    check(written, "write the certificate");
    return path;
}

} // namespace

// Defined here so that the header needs no OpenSSL types. Both server certificates are made for
// the one serverKey.
struct CertificateAuthority::Keys
{
    Key caKey;
    Certificate caCertificate;
    Key serverKey;
    Certificate serverCertificate;
    Certificate otherHostCertificate;
};

// Made on the first call, which C++ guards against concurrent callers, and destroyed at normal
// process exit, when its file goes too.
const CertificateAuthority& CertificateAuthority::shop()
{
    static const CertificateAuthority authority("Trovix Practice CA");
    return authority;
}

const CertificateAuthority& CertificateAuthority::unrelated()
{
    static const CertificateAuthority authority("Unrelated CA");
    return authority;
}

CertificateAuthority::CertificateAuthority(const char* commonName) : keys_(std::make_unique<Keys>())
{
    keys_->caKey = makeKey();
    keys_->caCertificate = makeCertificate(commonName, keys_->caKey.get(), nullptr, nullptr);
    keys_->serverKey = makeKey();
    keys_->serverCertificate = makeCertificate(
        "shop.test", keys_->serverKey.get(), keys_->caCertificate.get(), keys_->caKey.get(), shopHostNames());
    // Same key and same signer as the shop's certificate, so only the name differs: the chain
    // verifies and the host name check is what fails.
    keys_->otherHostCertificate =
        makeCertificate("other.example", keys_->serverKey.get(), keys_->caCertificate.get(),
                        keys_->caKey.get(), "DNS:other.example");
    // Kept last: a constructor that throws does not run the destructor, so no step that can fail
    // may follow the file's creation.
    caFile_ = writeTemporaryPem(keys_->caCertificate.get());
}

CertificateAuthority::~CertificateAuthority()
{
    ::unlink(caFile_.c_str());
}

// The certificate goes in first, so that OpenSSL can reject a key that does not match it. The
// context takes its own references to both.
void CertificateAuthority::serveShop(ssl_ctx_st* context) const
{
    check(SSL_CTX_use_certificate(context, keys_->serverCertificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, keys_->serverKey.get()) == 1,
          "give the shop its certificate");
}

void CertificateAuthority::serveOtherHost(ssl_ctx_st* context) const
{
    check(SSL_CTX_use_certificate(context, keys_->otherHostCertificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, keys_->serverKey.get()) == 1,
          "give the other host its certificate");
}

void CertificateAuthority::serveHosts(ssl_ctx_st* context, const std::vector<std::string>& hosts) const
{
    std::string names;
    for (const std::string& host : hosts)
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    // SSL_CTX_use_certificate keeps its own reference.
    const Certificate certificate =
        makeCertificate(hosts.empty() ? "localhost" : hosts.front().c_str(), keys_->serverKey.get(),
                        keys_->caCertificate.get(), keys_->caKey.get(), names);
    check(SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, keys_->serverKey.get()) == 1,
          "give a server its certificate");
}

// An existing file at `path` is overwritten.
void CertificateAuthority::writeShopCertificate(const std::string& path) const
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    check(file && PEM_write_X509(file.get(), keys_->serverCertificate.get()) == 1 &&
              std::fflush(file.get()) == 0,
          "write the shop's certificate");
}
