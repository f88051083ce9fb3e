#pragma once
// A throwaway certificate authority made at test start (HarbinodePlatform's CertificateAuthority) whose CA
// certificate is written to a file a client can trust.
#include "HarbinodePlatform/Network/CertificateAuthority.hpp"

#include <string>

namespace harbinode::testing {

using harbinode::IssuedCertificate;

class TestCertificateAuthority {
public:
    // Writes the CA certificate to <folder>/<name>.pem. Throws std::runtime_error.
    TestCertificateAuthority(const std::string& folder, const std::string& name = "test-ca");
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The PEM file a client trusts (SSL_CERT_FILE).
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& certificatePEM() const { return authority_.certificatePEM(); }

    // A server certificate for `dnsName` (subject alternative name, serverAuth), signed by this CA.
    IssuedCertificate issue(const std::string& dnsName) const { return authority_.issue(dnsName); }

private:
    CertificateAuthority authority_;
    std::string certificateFile_;
};

// The authority this test process trusts: made once, in a folder of its own, and installed as SSL_CERT_FILE.
// Call it before the first TLS connection of the process (the trust store is loaded once).
const TestCertificateAuthority& trustedTestAuthority();

}  // namespace harbinode::testing
