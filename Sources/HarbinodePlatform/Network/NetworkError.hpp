#pragma once
// The one error of network connections and listeners: a kind with a fixed description, and the system's or
// TLS library's code with its own text in brackets.
#include <stdexcept>
#include <string>
#include <system_error>

namespace harbinode {

class NetworkError : public std::runtime_error {
public:
    enum class Kind {
        connectionFailed,     // "The network connection could not be made."
        timedOut,             // "The network connection timed out."
        certificateRejected,  // "The server's TLS certificate was not accepted."
        secureSetupFailed,    // "The secure connection could not be set up."
        transferFailed,       // "The network connection failed."
        listenFailed,         // "The loopback listener could not be started."
    };

    NetworkError(Kind kind, std::error_code code);
    // With a text of the caller's, one that names the place the connection went to.
    NetworkError(Kind kind, std::error_code code, const std::string& description);
    // Sorts a failure while connecting: a timeout, a rejected certificate, another TLS failure, or the rest.
    static NetworkError whileConnecting(std::error_code code) { return NetworkError(kindWhileConnecting(code), code); }
    static Kind kindWhileConnecting(std::error_code code);
    static NetworkError whileTransferring(std::error_code code) { return NetworkError(Kind::transferFailed, code); }

    Kind kind() const noexcept { return kind_; }
    std::error_code code() const noexcept { return code_; }
    static const char* description(Kind kind) noexcept;

private:
    Kind kind_;
    std::error_code code_;
};

// The code a connection reports when its setup ran past its time limit.
std::error_code networkTimeoutCode();
// The code a TLS connection reports when its time limit ran out after the server took the TCP connection:
// the server is there but did not finish the secure connection. Sorted as timedOut.
std::error_code secureSetupTimeoutCode();
// The code a TLS connection reports when the trusted certificates could not be loaded, from the TLS
// library's own error code (which its text names).
std::error_code trustStoreFailure(unsigned long tlsLibraryError);
// The code a TLS connection reports when the server's certificate failed verification, from the verification
// result (X509_V_ERR_*); its text is the verifier's reason ("unable to get local issuer certificate").
std::error_code certificateVerificationFailure(long verifyResult);
// The code of an operation cut short by cancel().
bool isCancellation(std::error_code code);
// The server's host answered the connection attempt with a refusal (nothing listens there).
bool isConnectionRefused(std::error_code code);

}  // namespace harbinode
