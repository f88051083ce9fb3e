#pragma once
// Types one line into a tmux window on another machine and presses Enter, through the system SSH
// client and that machine's own login shell. No agent and no owner approval on this path.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <exception>
#include <string>

namespace harbinode {

class ProcessRunner;

class RemotePaneRequest {
public:
    static constexpr std::size_t kMaximumTextLength = 400;  // user-perceived characters

    // Endpoint, then session, then window, then the text; the first broken rule throws
    // RemotePaneError. Text: 1 to 400 characters and no control character (tab and line breaks included).
    RemotePaneRequest(std::string host, std::string session, std::string window, std::string text);
    // Checks the text only; the pane's index and id are kept but never used.
    RemotePaneRequest(NodeEndpoint endpoint, TmuxPane pane, std::string text);

    const NodeEndpoint& endpoint() const { return endpoint_; }
    const TmuxPane& pane() const { return pane_; }
    const std::string& text() const { return text_; }
    const std::string& host() const { return endpoint_.value(); }
    const std::string& session() const { return pane_.session().value(); }
    const std::string& window() const { return pane_.window().value(); }

    // {"endpoint": {"value": ...}, "pane": {...}, "text": ...}
    Json toJson() const;
    // Endpoint and pane are read as their types read them; a text holding a control character is
    // refused (RemotePaneError), so it never reaches a pane.
    static RemotePaneRequest fromJson(const Json& json);

    bool operator==(const RemotePaneRequest&) const = default;

private:
    struct Unchecked {};
    RemotePaneRequest(Unchecked, NodeEndpoint endpoint, TmuxPane pane, std::string text)
        : endpoint_(std::move(endpoint)), pane_(std::move(pane)), text_(std::move(text)) {}

    NodeEndpoint endpoint_;
    TmuxPane pane_;
    std::string text_;
};

inline constexpr const char* kRemotePaneErrorDomain = "Harbinode.RemotePane";
inline constexpr const char* kRemotePaneDefaultFailureDescription = "Remote pane command failed.";
// The remote line's exit status and message when it finds no tmux.
inline constexpr int kRemotePaneMissingTmuxStatus = 127;
inline constexpr const char* kRemotePaneMissingTmuxMessage = "Harbinode capability missing: tmux";

// A run that ended with a non-zero status: domain "Harbinode.RemotePane", the status as the code, and
// the trimmed standard error (or the default sentence) as the description.
class RemotePaneCommandError : public std::exception {
public:
    RemotePaneCommandError(int code, std::string description) : code_(code), description_(std::move(description)) {}

    const char* domain() const noexcept { return kRemotePaneErrorDomain; }
    int code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const RemotePaneCommandError& other) const {
        return code_ == other.code_ && description_ == other.description_;
    }

private:
    int code_;
    std::string description_;
};

class RemotePaneClient {
public:
    explicit RemotePaneClient(ProcessRunner& runner, SSHProgram ssh = {});

    // <ssh> <options> <host> <remote line>, standard input and output left to this process, standard
    // error read to its end. Throws RemotePaneCommandError on a non-zero exit, ProcessStartError when
    // the client cannot start, and RemotePaneError for a destination ssh would read as an option (D14,
    // only possible for a request read from JSON). Blocks until ssh has exited.
    void send(const RemotePaneRequest& request) const;

    // Finds tmux on the remote PATH, else ~/Harbinode/tools/local/bin/tmux, else exits 127 with the
    // message on standard error; then types the text literally into the window "=<session>:=<window>"
    // (exact names only, never a prefix) and sends Enter.
    static std::string remoteCommand(const RemotePaneRequest& request);

    // The run of `send`, without the destination check.
    ProcessRequest processRequest(const RemotePaneRequest& request) const;

private:
    ProcessRunner& runner_;
    SSHProgram ssh_;
};

}  // namespace harbinode
