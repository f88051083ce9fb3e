/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. The constructor
 * makes the CA's key and a certificate signed with that same key; issue() makes a new key and
 * certificate on each call and signs it with the CA's key, kept in keys_. Both paths run in one
 * order: newCertificate fills the common fields, then the issuer name and extensions are set, and
 * signing comes last because the signature covers all of them.
 */
#include "HarbinodePlatform/Network/CertificateAuthority.hpp"

#include "HarbinodePlatform/Values/Crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace harbinode {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

[[noreturn]] void fail(const std::string& step) { throw CryptoError("certificate authority: " + step); }

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

// The context tells OpenSSL which certificates a computed value is taken from: "hash" reads the
// subject's public key, "keyid:always" the issuer's key identifier. The subject's key must
// therefore be set before this runs. X509_add_ext stores a copy, so the extension made here is
// freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) fail("extension " + std::string(value));
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Subject, validity, key and a random serial; the caller adds extensions and signs.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName) {
    Certificate certificate(X509_new());
    if (!certificate) fail("X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
    // Clearing the top bit (0xFF becomes 0x7F) keeps the serial below 2^63, so its DER form needs
    // no extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Validity starts an hour in the past, so a client whose clock runs a little behind still
    // accepts a new certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 86400);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return certificate;
}

std::string pemOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The bytes still belong to the BIO, so they are copied before BIO_free releases them.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written unencrypted, so a server can load the
    // text as it is.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

}  // namespace

// Defined here rather than in the header, which keeps OpenSSL types out of the files that include
// it.
struct CertificateAuthority::Keys {
    Key key;
    Certificate certificate;
};

CertificateAuthority::CertificateAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = newCertificate(keys_->key.get(), "Harbinode CA " + name);
    X509* certificate = keys_->certificate.get();
    // Subject and issuer are the same name, which marks the certificate as self-issued.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() needs this identifier: its "keyid:always" extension copies it from the CA
    // certificate and fails if there is none.
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate, keys_->key.get(), EVP_sha256()) == 0) fail("X509_sign");
    certificatePEM_ = pemOf(certificate);
}

// Defaulted here, where Keys is complete, because unique_ptr must see the full type to delete it.
CertificateAuthority::~CertificateAuthority() = default;

IssuedCertificate CertificateAuthority::issue(const std::string& dnsName) const {
    Key key = newKey();
    Certificate certificate = newCertificate(key.get(), dnsName);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(keys_->certificate.get()));
    addExtension(certificate.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), keys_->certificate.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host name against this entry; "localhost" becomes "DNS:localhost".
    addExtension(certificate.get(), keys_->certificate.get(), NID_subject_alt_name, ("DNS:" + dnsName).c_str());
    addExtension(certificate.get(), keys_->certificate.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) == 0) fail("X509_sign");
    // Only the new certificate's own key is handed out; the CA's private key stays in keys_.
    return {pemOf(certificate.get()), pemOf(key.get())};
}

}  // namespace harbinode
