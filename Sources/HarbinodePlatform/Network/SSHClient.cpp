/*
 * Connects to an SSH server through libssh, logs in with a client key and runs a command on a
 * session channel, under deadlines given by the caller. LibsshConnector::connect() configures the
 * session, makes the key exchange and hands session and host key to a LibsshConnection;
 * authenticate() comes next, then openSession() yields a LibsshChannel for the command, its input
 * and its output. The connection owns the session and its channels borrow the same pointer, so a
 * channel must be destroyed before its connection. Failures leave as SSHClientError, with a kind
 * chosen from return codes, the deadline and libssh's error text.
 */
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/Network/PromptAcknowledgement.hpp"

#include <libssh/libssh.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace harbinode {

namespace {

// Whole milliseconds left until the deadline, at least 1 (libssh reads 0 as "no limit").
long remainingMicroseconds(SSHClock::time_point deadline) {
    // Counted in microseconds, with 1000 as the floor: 250 left, or a deadline already passed,
    // both give 1000, which is 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SSHClock::now()).count();
    return static_cast<long>(std::max<long long>(left, 1000));
}

int remainingMilliseconds(SSHClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SSHClock::now()).count();
    // A passed deadline gives 0, and a far one is cut to 24 hours, 86,400,000 ms, which fits an
    // int.
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

bool passed(SSHClock::time_point deadline) { return SSHClock::now() >= deadline; }

// Acknowledges at once what has arrived and what arrives next, then waits until the socket has bytes or
// the deadline passes.
void acknowledgeAndWait(socket_t socket, SSHClock::time_point deadline) {
    acknowledgePromptly(socket);
    // What poll() returns is not needed: the caller repeats its libssh call whatever ended the
    // wait, and checks the deadline itself.
    pollfd readable{socket, POLLIN, 0};
    ::poll(&readable, 1, std::max(remainingMilliseconds(deadline), 1));
}

}  // namespace


namespace {

std::string errorText(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text ? std::string(text) : std::string("unknown SSH error");
}

// libssh reports a read or write on a socket that the peer closed or reset as "Socket error: ..."; a TCP connect
// that failed has the system's text alone, and a reset there means the server had accepted the connection.
bool endedBySocketError(const std::string& detail) {
    // Searching backwards from position 0 tests only the start of the text. The system texts must
    // match whole, so a refused TCP connect is not taken for a connection the server ended.
    return detail.rfind("Socket error", 0) == 0 || detail == std::strerror(ECONNRESET) || detail == std::strerror(EPIPE);
}

// After the TCP connection stood: did the server end it?
bool connectionEnded(ssh_session session) {
    return ssh_is_connected(session) == 0 || endedBySocketError(errorText(session));
}

// One command's channel. Standard output and standard error share the channel's flow-control
// window, so standard error is drained during writes and reads; left unread, it could use up the
// window and stall the program on the server.
class LibsshChannel : public SSHExecChannel {
public:
    LibsshChannel(ssh_session session, ssh_channel channel) : session_(session), channel_(channel) {}
    ~LibsshChannel() override {
        if (!ssh_channel_is_closed(channel_)) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
    }

    bool exec(const std::string& command, SSHClock::time_point deadline) override {
        setTimeout(deadline);
        int rc = ssh_channel_request_exec(channel_, command.c_str());
        if (rc == SSH_OK) return true;
        // A denied request is the server's answer on a working connection, so it is a plain false;
        // other failures go to fail(), which throws.
        if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED) return false;
        fail("exec request", deadline);
    }

    void write(const Bytes& data, SSHClock::time_point deadline) override {
        std::size_t offset = 0;
        while (offset < data.size()) {
            if (passed(deadline)) throw SSHClientError(SSHClientError::Kind::timedOut, "writing the request");
            setTimeout(deadline);
            // At most 1 MiB a call, so the deadline is looked at and standard error drained
            // between pieces: 2.5 MiB goes out as 1, 1 and 0.5 MiB when each piece is taken whole.
            auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - offset, 1 << 20));
            int written = ssh_channel_write(channel_, data.data() + offset, chunk);
            // A program that exits without reading its input closes the channel under us; what it wrote
            // before, not this write, decides the exchange.
            if (written == SSH_ERROR && (remoteClosed() || ssh_get_error_code(session_) == SSH_REQUEST_DENIED)) return;
            if (written == SSH_ERROR) fail("writing the request", deadline);
            // A short write moves the offset only by what was taken. SSH_AGAIN is negative too;
            // counting it as 0 keeps the offset from going backwards, and the same piece is tried
            // again.
            offset += static_cast<std::size_t>(std::max(written, 0));
            drainStandardError();
        }
    }

    void sendEndOfFile() override {
        // The channel is checked again after the call, since the server may close it in between. A
        // program that left early is no failure here; its output still has to be read.
        if (remoteClosed()) return;
        if (ssh_channel_send_eof(channel_) != SSH_OK && !remoteClosed() &&
            ssh_get_error_code(session_) != SSH_REQUEST_DENIED) {
            throw SSHClientError(SSHClientError::Kind::transferFailed, errorText(session_));
        }
    }

    // Waits at most 50 ms and returns at most 64 KiB. An empty chunk without `ended` means only
    // that nothing came in this slice, so the caller has to call again. A passed deadline does not
    // throw here: the wait becomes 0 and the caller has to watch the time.
    SSHOutputChunk readOutput(SSHClock::time_point until) override {
        SSHOutputChunk chunk;
        drainStandardError();
        if (finished()) {
            chunk.ended = true;
            return chunk;
        }
        // Short slices so standard error is drained while we wait for standard output.
        int wait = std::min(remainingMilliseconds(until), 50);
        int available = ssh_channel_poll_timeout(channel_, wait, 0);
        if (available == SSH_ERROR) {
            if (ssh_channel_is_closed(channel_) || ssh_channel_is_eof(channel_)) {
                chunk.ended = true;
                return chunk;
            }
            throw SSHClientError(SSHClientError::Kind::transferFailed, errorText(session_));
        }
        // SSH_EOF is negative but differs from SSH_ERROR, so it skips this block and is settled by
        // finished() below.
        if (available > 0) {
            char buffer[65536];
            int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 0);
            if (n == SSH_ERROR) throw SSHClientError(SSHClientError::Kind::transferFailed, errorText(session_));
            if (n > 0) chunk.data.assign(buffer, buffer + n);
        }
        drainStandardError();
        // The end is told only with an empty chunk: the last bytes go out first, and the next call
        // reports `ended`.
        if (chunk.data.empty() && finished()) chunk.ended = true;
        return chunk;
    }

private:
    // Looks at the deadline first, because a libssh call that ran out of time can return the same
    // SSH_ERROR as one on a broken connection.
    [[noreturn]] void fail(const char* step, SSHClock::time_point deadline) {
        if (passed(deadline)) throw SSHClientError(SSHClientError::Kind::timedOut, step);
        throw SSHClientError(SSHClientError::Kind::transferFailed, std::string(step) + ": " + errorText(session_));
    }

    // All the time left goes into the microseconds option, with the seconds set to 0 so that they
    // add nothing. The timeout belongs to the session, not to the call, so it is set anew before a
    // blocking step; otherwise the step would run with the time measured for an earlier one.
    void setTimeout(SSHClock::time_point deadline) {
        long zero = 0;
        long micro = remainingMicroseconds(deadline);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &zero);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micro);
    }

    bool remoteClosed() { return ssh_channel_is_closed(channel_) != 0; }

    // Nothing left on standard output and the server is done sending.
    bool finished() {
        if (!ssh_channel_is_eof(channel_) && !ssh_channel_is_closed(channel_)) return false;
        // Bytes may still be buffered after the server's end of file. Only a count of 0 or a
        // negative result means they have all been read.
        return ssh_channel_poll(channel_, 0) <= 0;
    }

    // Drains first, so that text which arrived since the last read is included. Empty when no
    // words have come.
    std::string firstErrorLine() override {
        drainStandardError();
        return errorLine_;
    }

private:
    void drainStandardError() {
        char buffer[16384];
        // At most 64 reads of 16 KiB, 1 MiB in all, so a server that keeps writing to standard
        // error cannot hold the caller here. Nothing waiting, end of file and an error all end the
        // loop quietly.
        for (int i = 0; i < 64; ++i) {
            int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 1);
            if (n <= 0) break;
            keepFirstLine(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    // Only what the first line holds, and no more of it than the bound ("…" where it was cut).
    void keepFirstLine(std::string_view text) {
        // A line may arrive in parts: "no su" and then "ch file\n" are joined, because a part
        // without a line break leaves the line open. For "\n\ndenied\nmore" two passes drop the
        // blank lines, the third keeps "denied" and closes the line, and the rest is discarded.
        while (!errorLineDone_ && !text.empty()) {
            const std::size_t end = text.find_first_of("\r\n");
            const std::string_view line = text.substr(0, end);
            // Cannot wrap below zero: the text grows past the bound only by the cut mark, and that
            // also sets errorLineDone_, which ends the loop.
            const std::size_t room = kErrorLineBytes - errorLine_.size();
            errorLine_.append(line.substr(0, room));
            if (line.size() > room) {
                errorLine_ += "\u2026";
                errorLineDone_ = true;
            }
            if (end == std::string_view::npos) return;
            // Blank lines before the first words are passed over.
            if (!errorLine_.empty()) errorLineDone_ = true;
            text.remove_prefix(end + 1);
        }
    }

    ssh_session session_;
    ssh_channel channel_;
    std::string errorLine_;
    bool errorLineDone_ = false;
};

class LibsshConnection : public SSHConnection {
public:
    LibsshConnection(ssh_session session, SSHPublicKey hostKey) : session_(session), hostKey_(std::move(hostKey)) {}
    ~LibsshConnection() override {
        ssh_disconnect(session_);
        ssh_free(session_);
    }

    SSHPublicKey hostKey() const override { return hostKey_; }

    void authenticate(const std::string& username, const Ed25519PrivateKey& key,
                      SSHClock::time_point deadline) override {
        std::string text = openSSHPrivateKeyText(key);
        ssh_key libsshKey = nullptr;
        int imported = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &libsshKey);
        std::fill(text.begin(), text.end(), '\0');
        if (imported != SSH_OK || !libsshKey) {
            throw SSHClientError(SSHClientError::Kind::authenticationFailed, "the client key could not be loaded");
        }
        setTimeout(deadline);
        int rc = ssh_userauth_publickey(session_, username.c_str(), libsshKey);
        // Freed before the result is examined, so none of the throws below leaks it.
        ssh_key_free(libsshKey);
        if (rc == SSH_AUTH_SUCCESS) return;
        // The order of these tests decides the kind: a passed deadline comes before a lost
        // connection, and that before other transfer failures. Results other than success and
        // SSH_AUTH_ERROR, partial success among them, end as a refusal at the bottom.
        if (rc == SSH_AUTH_ERROR && passed(deadline)) {
            throw SSHClientError(SSHClientError::Kind::timedOut, "authentication");
        }
        if (rc == SSH_AUTH_ERROR && connectionEnded(session_)) {
            throw SSHClientError(SSHClientError::Kind::closedBeforeSession, "authentication: " + errorText(session_));
        }
        if (rc == SSH_AUTH_ERROR) {
            throw SSHClientError(SSHClientError::Kind::transferFailed, "authentication: " + errorText(session_));
        }
        throw SSHClientError(SSHClientError::Kind::authenticationFailed,
                             "the server refused public-key authentication for " + username);
    }

    std::unique_ptr<SSHExecChannel> openSession(SSHClock::time_point deadline) override {
        ssh_channel channel = ssh_channel_new(session_);
        if (!channel) throw SSHClientError(SSHClientError::Kind::channelFailed, errorText(session_));
        // Non-blocking, so every wait for the server's confirmation is ours to make (acknowledgeAndWait).
        ssh_set_blocking(session_, 0);
        int opened = ssh_channel_open_session(channel);
        // In non-blocking mode the call returns SSH_AGAIN until the server has answered; repeating
        // it on the same channel carries on with the same request and does not open a second one.
        while (opened == SSH_AGAIN && !passed(deadline)) {
            acknowledgeAndWait(ssh_get_fd(session_), deadline);
            opened = ssh_channel_open_session(channel);
        }
        // Restored whatever the outcome, since the channel's later calls count on libssh blocking
        // up to the timeout set for them.
        ssh_set_blocking(session_, 1);
        setTimeout(deadline);
        if (opened != SSH_OK) {
            // Copied before the channel is freed and the connection is tested. When the loop ran
            // out of time, `opened` is still SSH_AGAIN, and the deadline test below turns that
            // into timedOut.
            std::string detail = errorText(session_);
            ssh_channel_free(channel);
            if (passed(deadline)) throw SSHClientError(SSHClientError::Kind::timedOut, "opening the session");
            if (connectionEnded(session_)) throw SSHClientError(SSHClientError::Kind::closedBeforeSession, detail);
            throw SSHClientError(SSHClientError::Kind::channelFailed, detail);
        }
        return std::make_unique<LibsshChannel>(session_, channel);
    }

private:
    void setTimeout(SSHClock::time_point deadline) {
        long zero = 0;
        long micro = remainingMicroseconds(deadline);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &zero);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micro);
    }

    ssh_session session_;
    SSHPublicKey hostKey_;
};

// Frees the session when connect() throws part way, disconnecting first only if the connection was
// made. After release() the pointer is null and the destructor does nothing.
struct SessionGuard {
    ssh_session session;
    bool connected = false;
    ~SessionGuard() {
        if (!session) return;
        if (connected) ssh_disconnect(session);
        ssh_free(session);
    }
    ssh_session release() {
        ssh_session s = session;
        session = nullptr;
        return s;
    }
};

}  // namespace

SSHClientError::SSHClientError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}


std::unique_ptr<SSHConnection> LibsshConnector::connect(const SSHConnectRequest& request) {
    SessionGuard guard{ssh_new()};
    if (!guard.session) throw SSHClientError(SSHClientError::Kind::connectionFailed, "could not create an SSH session");
    ssh_session session = guard.session;

    int port = request.port;
    int off = 0;
    int on = 1;
    int quiet = SSH_LOG_NOLOG;
    long zero = 0;
    long micro = remainingMicroseconds(request.deadline);
    const char* nowhere = "/dev/null";
    // Keeps the attempt independent of the user's own SSH setup: no configuration files are
    // processed, and the known-hosts files, SSH directory and agent point at /dev/null. Only the
    // requested host key type is offered, and password, keyboard-interactive and GSSAPI logins are
    // off. The chain stops at the first option that fails, so the error text belongs to that one.
    bool configured = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_SSH_DIR, nowhere) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, nowhere) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, nowhere) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_HOST, request.host.c_str()) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_PORT, &port) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, request.hostKeyType.c_str()) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_NODELAY, &on) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_PASSWORD_AUTH, &off) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_KBDINT_AUTH, &off) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_GSSAPI_AUTH, &off) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &zero) == 0 &&
                      ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micro) == 0;
    if (!configured) throw SSHClientError(SSHClientError::Kind::connectionFailed, errorText(session));

    if (ssh_connect(session) != SSH_OK) {
        std::string detail = errorText(session);
        // libssh counts the time given on its own clock and may give up a little before the deadline does.
        if (passed(request.deadline) || detail.starts_with("Timeout connecting")) {
            throw SSHClientError(SSHClientError::Kind::timedOut, "connecting: " + detail);
        }
        // libssh closes the socket on any failure; a server banner means the TCP connection stood and the
        // key exchange failed. A server without a key of the pinned type shows itself only in libssh's text.
        bool bannerSeen = ssh_get_serverbanner(session) != nullptr;
        if (bannerSeen && detail.find("server host key algo") != std::string::npos) {
            throw SSHClientError(SSHClientError::Kind::hostKeyTypeRefused, detail);
        }
        // The TCP connection stood and the server closed or reset it, before or after its banner: a busy
        // sshd (MaxStartups) drops new connections so. Nothing of ours was sent yet.
        if (endedBySocketError(detail)) throw SSHClientError(SSHClientError::Kind::closedBeforeSession, detail);
        // What remains is sorted by the banner alone. A refused TCP connect, for example, passes
        // all the tests above, has no banner and becomes connectionFailed.
        throw SSHClientError(bannerSeen ? SSHClientError::Kind::handshakeFailed : SSHClientError::Kind::connectionFailed,
                             detail);
    }
    // From here on a throw must also disconnect, which the guard does once this is set.
    guard.connected = true;

    // Reads the key the server presented so that hostKey() can hand it out; it is not compared
    // with an expected key here.
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(session, &serverKey) != SSH_OK || !serverKey) {
        throw SSHClientError(SSHClientError::Kind::handshakeFailed, "the server presented no host key");
    }
    char* encoded = nullptr;
    int exported = ssh_pki_export_pubkey_base64(serverKey, &encoded);
    const char* typeName = ssh_key_type_to_char(ssh_key_type(serverKey));
    SSHPublicKey hostKey;
    hostKey.type = typeName ? typeName : "";
    std::optional<Bytes> blob;
    if (exported == SSH_OK && encoded) blob = base64Decode(encoded);
    ssh_string_free_char(encoded);
    ssh_key_free(serverKey);
    // Tested only after libssh's text and key are freed, so the throw leaks neither. A failed
    // export and text that does not decode both leave the blob empty and end in this one error.
    if (!blob) throw SSHClientError(SSHClientError::Kind::handshakeFailed, "unreadable host key");
    hostKey.blob = std::move(*blob);

    // The session has to outlive this function; without release() the guard would disconnect and
    // free it on return, under the new connection.
    return std::make_unique<LibsshConnection>(guard.release(), std::move(hostKey));
}

}  // namespace harbinode
