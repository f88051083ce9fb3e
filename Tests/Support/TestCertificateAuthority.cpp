/*
 * Writes a throwaway CA's certificate to a PEM file and, for the process-wide authority, points
 * SSL_CERT_FILE at it.
 */
#include "Support/TestCertificateAuthority.hpp"

#include "Support/ScratchFolder.hpp"

#include <cstdlib>
#include <stdexcept>

namespace harbinode::testing {

TestCertificateAuthority::TestCertificateAuthority(const std::string& folder, const std::string& name)
    : authority_("test " + name), certificateFile_(folder + "/" + name + ".pem") {
    writeWholeFile(certificateFile_, authority_.certificatePEM());
}

const TestCertificateAuthority& trustedTestAuthority() {
    // Made on first use and removed when the process ends.
    static ScratchFolder folder;
    // Statics are destroyed in reverse order, so the folder exists before the authority writes
    // into it and outlives it.
    static const TestCertificateAuthority authority(folder.path(), "trusted-ca");
    static const bool installed = ::setenv("SSL_CERT_FILE", authority.certificateFile().c_str(), 1) == 0;
    if (!installed) throw std::runtime_error("setenv SSL_CERT_FILE failed");
    return authority;
}

}  // namespace harbinode::testing
