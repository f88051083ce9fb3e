#pragma once
// The agent's development HTTP listener: one request and one reply per connection.
// "/tmux" runs a command envelope, "/terminal" attaches a terminal window to a tmux session,
// "/resource-open" opens a URL, and any other path is a Mac event answered with an acknowledgement.
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"
#include "HarbinodeCore/Worker/ResourceOpening.hpp"
#include "HarbinodeCore/Worker/TerminalSurface.hpp"
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"
#include "HarbinodePlatform/Network/TCPServer.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/SoundPlayer.hpp"
#include "HarbinodePlatform/System/TerminalLauncher.hpp"
#include "HarbinodePlatform/System/URLOpener.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

inline constexpr std::uint16_t kDefaultDevelopmentPort = 8787;
inline constexpr std::size_t kDevelopmentReadStepBytes = 131072;
// Header and body together; a larger request is answered 400 and closed.
inline constexpr std::size_t kDevelopmentRequestLimitBytes = 4 * 1024 * 1024;

// What the header says: the path (second word of the request line, "/" without one) and the
// declared body length from the first "content-length:" line.
struct DevelopmentHTTPHeader {
    enum class Length {
        declared,  // declaredLength holds a value >= 0 (0 also when absent or not an integer)
        invalid,   // negative, or too large for a 64-bit integer
    };
    std::string path = "/";
    Length length = Length::declared;
    std::int64_t declaredLength = 0;
};

// The bytes before CR LF CR LF. Lines end at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029;
// empty lines are dropped; invalid UTF-8 is read as U+FFFD.
DevelopmentHTTPHeader parseDevelopmentHTTPHeader(std::string_view headerBytes);

struct DevelopmentHTTPRequest {
    std::string path;
    std::string body;  // exactly the declared length; bytes after it are ignored
};

// Gathers the bytes of one connection until they hold a whole request.
class DevelopmentHTTPRequestReader {
public:
    enum class Step {
        needMore,  // read again
        cancel,    // the peer finished or the read failed before the request was whole: close, no reply
        complete,  // request() holds the request
        refuse,    // a negative or oversized length, or more than the request limit: answer 400 and close
    };

    explicit DevelopmentHTTPRequestReader(std::size_t limitBytes = kDevelopmentRequestLimitBytes)
        : limitBytes_(limitBytes) {}

    // One read step: the bytes that arrived (possibly none), and whether the peer finished or the read failed.
    Step receive(std::string_view bytes, bool peerFinished, bool failed);
    const std::optional<DevelopmentHTTPRequest>& request() const { return request_; }

private:
    std::size_t limitBytes_;
    std::string buffer_;
    std::size_t searchedUpTo_ = 0;
    std::optional<DevelopmentHTTPRequest> request_;
};

// "HTTP/1.1 <status>\r\nContent-Type: application/json\r\nContent-Length: <n>\r\nConnection: close\r\n\r\n<body>"
std::string developmentHTTPReply(std::string_view status, std::string_view body);
inline constexpr const char* kStatusOK = "200 OK";
inline constexpr const char* kStatusBadRequest = "400 Bad Request";
// "400 Bad Request" with the body "{}".
std::string developmentBadRequestReply();

// The script that has iTerm2 open a window running the attachment command.
std::string iTerm2AttachmentScript(const TerminalAttachmentCommand& command);

// What the routes act on. Everything is borrowed and must outlive the listener; all of it is
// used from several connections at once.
struct DevelopmentHTTPServices {
    std::function<TmuxCommandAcknowledgement(const TmuxCommandEnvelope&)> executeTmux;
    PersistentTransferLedger* transferLedger = nullptr;
    URLOpener* urlOpener = nullptr;
    TerminalLauncher* terminalLauncher = nullptr;
    SoundPlayer* soundPlayer = nullptr;
    const Clock* clock = nullptr;  // required: the time of every answer
    Environment environment;  // the agent's own; tmux is looked up on its PATH for "/terminal"
};

class DevelopmentHTTPListener {
public:
    // Throws std::invalid_argument without a clock.
    explicit DevelopmentHTTPListener(DevelopmentHTTPServices services);

    // The whole reply to a complete request, or absent when the connection is to be closed without one.
    std::optional<std::string> respond(const DevelopmentHTTPRequest& request) const;

    TerminalSurfaceAcknowledgement openTerminalSurface(const TerminalSurfaceRequest& request) const;
    // The acknowledgement event, after the sound and the transfer update of a work-completed event.
    NodeEvent receiveEvent(const NodeEvent& event) const;

private:
    std::optional<std::string> respondTmux(const std::string& body) const;
    std::optional<std::string> respondTerminal(const std::string& body) const;
    std::optional<std::string> respondResourceOpen(const std::string& body) const;
    std::optional<std::string> respondEvent(const std::string& body) const;
    void play(const char* sound) const;

    DevelopmentHTTPServices services_;
};

// A TCP server whose connections are read and answered by the listener (which must outlive it).
// Read steps are at most 131072 bytes. A connection dropped because a request could not be handled is
// reported to `report` (absent: standard error). Throws TCPServerError when the port cannot be had.
std::unique_ptr<TCPServer> makeDevelopmentHTTPServer(const DevelopmentHTTPListener& listener, std::uint16_t port,
                                                     bool loopbackOnly = false,
                                                     std::function<void(const std::string&)> report = {});

// What the agent hands over: the routes' services, and where the listening line and a failure to listen are
// written (absent: standard output and error).
struct DevelopmentListenerConfiguration {
    DevelopmentHTTPServices services;
    std::function<void(std::string_view)> writeOutput;
    std::function<void(std::string_view)> writeError;
};

// Listens on every interface at the port, prints "harbinode-agent listening on port <port>
// (development only)" and serves until the process is killed. Returns 1 (after a line on standard
// error) only when the port cannot be listened on.
int runDevelopmentHTTPListener(std::uint16_t port, const DevelopmentListenerConfiguration& configuration);

}  // namespace harbinode
