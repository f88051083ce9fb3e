#pragma once
// A throwaway certificate authority made with OpenSSL at test start: a P-256 key and a self-signed CA
// certificate valid for two days, which issues server certificates for one DNS name.
#include <string>

namespace harbinode::testing {

struct IssuedCertificate {
    std::string certificatePEM;
    std::string privateKeyPEM;
};

class TestCertificateAuthority {
public:
    // Writes the CA certificate to <folder>/<name>.pem. Throws std::runtime_error.
    TestCertificateAuthority(const std::string& folder, const std::string& name = "test-ca");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The PEM file a client trusts (SSL_CERT_FILE).
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& certificatePEM() const { return certificatePEM_; }

    // A server certificate for `dnsName` (subject alternative name, serverAuth), signed by this CA.
    IssuedCertificate issue(const std::string& dnsName) const;

    struct Keys;

private:
    Keys* keys_;
    std::string certificateFile_;
    std::string certificatePEM_;
};

// The authority this test process trusts: made once, in a folder of its own, and installed as SSL_CERT_FILE.
// Call it before the first TLS connection of the process (the trust store is loaded once).
const TestCertificateAuthority& trustedTestAuthority();

}  // namespace harbinode::testing
