#pragma once
// A throwaway certificate authority, made in memory with OpenSSL: a P-256 key and a self-signed CA certificate
// valid for two days, which issues server certificates for one DNS name. For a relay that a person starts by
// hand on one machine, and for tests; a relay on a real host is given a certificate its clients already trust.
#include <memory>
#include <string>

namespace harbinode {

struct IssuedCertificate {
    std::string certificatePEM;
    std::string privateKeyPEM;
};

class CertificateAuthority {
public:
    // `name` goes into the CA's common name. Throws CryptoError.
    explicit CertificateAuthority(const std::string& name);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // What a client trusts (SSL_CERT_FILE).
    const std::string& certificatePEM() const { return certificatePEM_; }

    // A server certificate for `dnsName` (subject alternative name, serverAuth), signed by this CA. Throws CryptoError.
    IssuedCertificate issue(const std::string& dnsName) const;

    struct Keys;

private:
    std::unique_ptr<Keys> keys_;
    std::string certificatePEM_;
};

}  // namespace harbinode
