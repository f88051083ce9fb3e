/*
 * Builds the texts and codes of network failures and sorts a code into a kind. Three error
 * categories defined here carry failures of TLS connections: trusted certificates that could not
 * be loaded, a certificate that failed verification, and a setup that ran out of time. The free
 * functions near the end make codes in these categories, and kindWhileConnecting() recognises them
 * again by comparing categories or whole codes.
 */
#include "HarbinodePlatform/Network/NetworkError.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace harbinode {

namespace {

// A zero code adds nothing, so the text is then the bare description without brackets.
std::string message(NetworkError::Kind kind, std::error_code code) {
    std::string text = NetworkError::description(kind);
    if (code) text += " (" + code.message() + ")";
    return text;
}

class TrustStoreCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "trust store"; }
    std::string message(int value) const override {
        std::string text = "the trusted certificates could not be loaded";
        char reason[256] = {};
        // trustStoreFailure() narrowed the code to int. Going back through unsigned int keeps a
        // set top bit from spreading into a 64-bit long: 0x80000002 is held as a negative int and
        // comes back as 0x80000002, not as 0xFFFFFFFF80000002.
        ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(value)), reason, sizeof reason);
        if (value != 0) text += std::string(": ") + reason;
        return text;
    }
};

// Error categories are compared by address, so codes match only because they all refer to this one
// static object.
const std::error_category& trustStoreCategory() {
    static const TrustStoreCategory category;
    return category;
}

class CertificateVerificationCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "certificate verification"; }
    std::string message(int value) const override { return X509_verify_cert_error_string(value); }
};

const std::error_category& certificateVerificationCategory() {
    static const CertificateVerificationCategory category;
    return category;
}

class SecureSetupTimeoutCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "secure setup"; }
    std::string message(int) const override { return "the secure connection was not finished in time"; }
};

const std::error_category& secureSetupTimeoutCategory() {
    static const SecureSetupTimeoutCategory category;
    return category;
}

// Accepts both forms of the failure: a code made from the verifier's result, and the TLS library's
// packed error, whose library and reason are taken out of the number.
bool isCertificateFailure(std::error_code code) {
    if (code.category() == certificateVerificationCategory()) return true;
    if (code.category() != asio::error::get_ssl_category()) return false;
    auto packed = static_cast<unsigned long>(static_cast<unsigned int>(code.value()));
    return ERR_GET_LIB(packed) == ERR_LIB_SSL && ERR_GET_REASON(packed) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

NetworkError::NetworkError(Kind kind, std::error_code code) : std::runtime_error(message(kind, code)), kind_(kind), code_(code) {}

NetworkError::NetworkError(Kind kind, std::error_code code, const std::string& description)
    : std::runtime_error(description), kind_(kind), code_(code) {}

NetworkError::Kind NetworkError::kindWhileConnecting(std::error_code code) {
    if (code == networkTimeoutCode() || code == secureSetupTimeoutCode()) return Kind::timedOut;
    // Must come before the test for the TLS category, which would sort a packed verification error
    // as secureSetupFailed.
    if (isCertificateFailure(code)) return Kind::certificateRejected;
    if (code.category() == asio::error::get_ssl_category() || code.category() == asio::ssl::error::get_stream_category() ||
        code.category() == trustStoreCategory()) {
        return Kind::secureSetupFailed;
    }
    return Kind::connectionFailed;
}

const char* NetworkError::description(Kind kind) noexcept {
    switch (kind) {
        case Kind::connectionFailed: return "The network connection could not be made.";
        case Kind::timedOut: return "The network connection timed out.";
        case Kind::certificateRejected: return "The server's TLS certificate was not accepted.";
        case Kind::secureSetupFailed: return "The secure connection could not be set up.";
        case Kind::transferFailed: return "The network connection failed.";
        case Kind::listenFailed: return "The loopback listener could not be started.";
    }
    return "The network connection failed.";
}

std::error_code networkTimeoutCode() { return std::make_error_code(std::errc::timed_out); }

// The value only has to differ from 0, which would read as success; the category's text ignores
// it.
std::error_code secureSetupTimeoutCode() { return std::error_code(1, secureSetupTimeoutCategory()); }

std::error_code trustStoreFailure(unsigned long tlsLibraryError) {
    return std::error_code(static_cast<int>(tlsLibraryError), trustStoreCategory());
}

std::error_code certificateVerificationFailure(long verifyResult) {
    return std::error_code(static_cast<int>(verifyResult), certificateVerificationCategory());
}

bool isConnectionRefused(std::error_code code) {
    return code == asio::error::connection_refused || code == std::errc::connection_refused;
}

bool isCancellation(std::error_code code) {
    // An operation on a socket that is already closed reports bad_descriptor, so that counts as
    // cut short too.
    return code == asio::error::operation_aborted || code == asio::error::bad_descriptor;
}

}  // namespace harbinode
