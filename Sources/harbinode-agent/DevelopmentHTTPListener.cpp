/*
 * Turns the bytes of one connection into a request, routes it by path and builds the JSON reply.
 * DevelopmentConnection feeds each read to its own DevelopmentHTTPRequestReader until the request
 * is whole, refused or cancelled, then asks the shared DevelopmentHTTPListener for the answer. The
 * handlers parse the body, act through the borrowed services and write an acknowledgement. A body
 * that cannot be parsed gives a 400 reply, while an absent reply means closing without an answer.
 * The listener keeps no state of its own between requests, and the server holds a reference to it,
 * so it must outlive the server.
 */
#include "harbinode-agent/DevelopmentHTTPListener.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

// C stdio, not <iostream>: a file of the agent that includes it sets up the standard streams and their locale
// at the start of every agent process, a request over SSH included.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace harbinode {

namespace {

// The ASCII character at i counts as itself only when it is a user-perceived character of its own:
// a combining mark after it, or a prepended mark before it, joins it into a larger one.
bool standsAlone(std::string_view text, std::size_t i) {
    // Only a non-ASCII byte after the character is worth the costlier lookup. A space followed by
    // U+0301 gives a first character of three bytes, not one, so that space does not stand alone.
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
        if (graphemePrefix(text.substr(i, 64), 1).size() != 1) return false;
    }
    if (i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the preceding code
        // point. This relies on the text having been repaired first. If the character starting
        // there is longer than the distance to i, it has swallowed the one at i.
        std::size_t previous = i - 1;
        while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) --previous;
        if (graphemePrefix(text.substr(previous, (i - previous) + 64), 1).size() > i - previous) return false;
    }
    return true;
}

// Runs of blanks give no empty words: "GET  /tmux HTTP/1.1" splits into "GET", "/tmux" and
// "HTTP/1.1". The words are views into the line and live no longer than its text.
std::vector<std::string_view> wordsSplitAtBlanks(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ' && standsAlone(line, i)) {
            if (i > start) words.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < line.size()) words.push_back(line.substr(start));
    return words;
}

// Compares without regard to ASCII case, and leaves no room for a blank before the colon. The
// colon itself must stand alone, so one that carries a combining mark does not end the name.
bool beginsWithContentLength(std::string_view line) {
    constexpr std::string_view prefix = "content-length:";
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return standsAlone(line, prefix.size() - 1);
}

std::string_view trimBlanksAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

DevelopmentHTTPHeader parseDevelopmentHTTPHeader(std::string_view headerBytes) {
    // The lines and words below are views into this repaired copy, so it must stay alive until the
    // path has been copied out.
    const std::string text = repairUtf8(headerBytes);
    const auto lines = nonEmptyLines(text);
    DevelopmentHTTPHeader header;
    if (lines.empty()) return header;
    auto words = wordsSplitAtBlanks(lines.front());
    if (words.size() >= 2) header.path = std::string(words[1]);
    for (std::string_view line : lines) {
        if (!beginsWithContentLength(line)) continue;
        // The first colon is the one that ends the name, because the matched prefix holds no
        // earlier one. "Content-Length: 12" leaves "12".
        std::string_view value = trimBlanksAndTabs(line.substr(line.find(':') + 1));
        const DecimalInteger length = DecimalInteger::read(value);
        switch (length.status) {
            case DecimalInteger::Status::value:
                // "-1" makes the header invalid, but "-0" reads as zero and declares an empty
                // body.
                if (length.value < 0) {
                    header.length = DevelopmentHTTPHeader::Length::invalid;
                } else {
                    header.declaredLength = length.value;
                }
                break;
            case DecimalInteger::Status::notInteger: break;  // counts as no length: an empty body
            case DecimalInteger::Status::outOfRange: header.length = DevelopmentHTTPHeader::Length::invalid; break;
        }
        break;  // the first such line decides
    }
    return header;
}

// Appends the new bytes, looks for the blank line that ends the header, then checks the declared
// length against what has arrived. While the body is incomplete, the header is found and parsed
// again on each call. Once a request is held, later bytes are ignored and the answer stays
// complete.
DevelopmentHTTPRequestReader::Step DevelopmentHTTPRequestReader::receive(std::string_view bytes, bool peerFinished,
                                                                         bool failed) {
    if (request_) return Step::complete;
    buffer_.append(bytes);
    constexpr std::string_view separator = "\r\n\r\n";
    // Backs up three bytes so that a separator split between two reads is still found. If 20 bytes
    // ended in CR LF CR, the next search starts at 17 and sees the whole separator once the last
    // LF arrives.
    std::size_t from = searchedUpTo_ >= separator.size() - 1 ? searchedUpTo_ - (separator.size() - 1) : 0;
    std::size_t found = buffer_.find(separator, from);
    if (found == std::string::npos) {
        searchedUpTo_ = buffer_.size();
        // Tested before the limit, so a peer that has finished gets no reply even when its
        // unfinished header is too large.
        if (peerFinished || failed) return Step::cancel;
        if (buffer_.size() > limitBytes_) return Step::refuse;
        return Step::needMore;
    }
    searchedUpTo_ = found;
    DevelopmentHTTPHeader header = parseDevelopmentHTTPHeader(std::string_view(buffer_).substr(0, found));
    if (header.length == DevelopmentHTTPHeader::Length::invalid) return Step::refuse;
    const std::size_t bodyStart = found + separator.size();
    // The cast keeps the value, since a negative length was refused as invalid above.
    const auto length = static_cast<std::uint64_t>(header.declaredLength);
    // The first test keeps the subtraction from wrapping below zero, and subtracting rather than
    // adding keeps a huge length from overflowing. With a limit of 4194304 and a body starting at
    // 100, the longest body accepted is 4194204 bytes.
    if (bodyStart > limitBytes_ || length > limitBytes_ - bodyStart) return Step::refuse;
    // The end of input matters only while the body is short: a peer that sends everything and then
    // finishes still gets its reply.
    if (buffer_.size() - bodyStart < length) {
        if (peerFinished || failed) return Step::cancel;
        return Step::needMore;
    }
    request_ = DevelopmentHTTPRequest{std::move(header.path), buffer_.substr(bodyStart, length)};
    // The path and body now live in request_, so the gathered bytes need not be held while the
    // reply is made.
    buffer_.clear();
    buffer_.shrink_to_fit();
    return Step::complete;
}

std::string developmentHTTPReply(std::string_view status, std::string_view body) {
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: application/json\r\nContent-Length: ";
    // The length counts bytes, not characters, as HTTP requires.
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

std::string developmentBadRequestReply() { return developmentHTTPReply(kStatusBadRequest, "{}"); }

std::string iTerm2AttachmentScript(const TerminalAttachmentCommand& command) {
    // The command holds no double quote or backslash, so it needs no escaping here.
    return "tell application \"iTerm2\"\n    activate\n    create window with default profile command \"" +
           command.shellCommand() + "\"\nend tell";
}

DevelopmentHTTPListener::DevelopmentHTTPListener(DevelopmentHTTPServices services) : services_(std::move(services)) {
    // Checked once here because the terminal, resource and event handlers use the clock without
    // testing it.
    if (services_.clock == nullptr) throw std::invalid_argument("The development listener needs a clock.");
}

void DevelopmentHTTPListener::play(const char* sound) const {
    if (sound && services_.soundPlayer) services_.soundPlayer->play(sound);
}

// Paths are compared whole, so "/tmux?x=1" is no tmux command and falls through to the event
// handler. The HTTP method plays no part in the choice.
std::optional<std::string> DevelopmentHTTPListener::respond(const DevelopmentHTTPRequest& request) const {
    if (request.path == "/tmux") return respondTmux(request.body);
    if (request.path == "/terminal") return respondTerminal(request.body);
    if (request.path == "/resource-open") return respondResourceOpen(request.body);
    return respondEvent(request.body);
}

std::optional<std::string> DevelopmentHTTPListener::respondTmux(const std::string& body) const {
    std::optional<TmuxCommandEnvelope> envelope;
    // Only the parsing is guarded here. An exception from executeTmux itself leaves this method
    // and reaches the caller.
    try {
        envelope = TmuxCommandEnvelope::fromJson(parseJson(body), DateForm::iso8601);
    } catch (...) {
        return developmentBadRequestReply();
    }
    if (!services_.executeTmux) return std::nullopt;
    TmuxCommandAcknowledgement acknowledgement = services_.executeTmux(*envelope);
    const char* sound = nullptr;
    if (acknowledgement.signal) {
        switch (*acknowledgement.signal) {
            case TalkbackSignal::failed: sound = "Basso"; break;
            case TalkbackSignal::attention:
            case TalkbackSignal::approvalRequired: sound = "Pop"; break;
            // Leaves the sound null, which play() takes as silence.
            case TalkbackSignal::completed: break;
        }
    }
    play(sound);
    try {
        return developmentHTTPReply(kStatusOK, writeJson(acknowledgement.toJson(DateForm::iso8601), kWireDefault));
    } catch (...) {
        // The command has already run by now, so the connection closes without a reply instead of
        // calling the request bad.
        return std::nullopt;
    }
}

// Refusals and failures come back as acknowledgements with a state and a message, so
// respondTerminal sends them with status 200. Approval is tested first, before the kind of surface
// and before tmux is looked up, so an unapproved request starts nothing.
TerminalSurfaceAcknowledgement DevelopmentHTTPListener::openTerminalSurface(
    const TerminalSurfaceRequest& request) const {
    auto answer = [&](TmuxCommandState state, const char* message) {
        return TerminalSurfaceAcknowledgement{request.surface, state, message, services_.clock->now()};
    };
    if (request.requiresOwnerApproval && !request.approved) {
        return answer(TmuxCommandState::blocked, "Owner approval is required.");
    }
    if (request.surface != TerminalSurface::iTerm2) {
        return answer(TmuxCommandState::blocked, "This worker currently exposes iTerm2 attachment only.");
    }
    auto tmux = ExecutableLocator::locate("tmux", services_.environment);
    if (!tmux) return answer(TmuxCommandState::failed, "The installed tmux runtime could not be resolved.");
    std::optional<TerminalAttachmentCommand> command;
    try {
        // If the command cannot be built from this tmux and pane, the caller gets the same answer
        // as when tmux is not found.
        command.emplace(*tmux, request.pane);
    } catch (...) {
        return answer(TmuxCommandState::failed, "The installed tmux runtime could not be resolved.");
    }
    // Where iTerm2 would run its script, the platform's terminal runs the same attachment command.
    TerminalLaunchResult result =
        services_.terminalLauncher ? services_.terminalLauncher->launch(command->shellCommand())
                                   : TerminalLaunchResult::notFound;
    switch (result) {
        case TerminalLaunchResult::notFound:
            return answer(TmuxCommandState::failed, "Could not create the iTerm2 Apple Events request.");
        case TerminalLaunchResult::failed:
            return answer(TmuxCommandState::failed, "macOS denied the iTerm2 automation request.");
        case TerminalLaunchResult::started: break;
    }
    return answer(TmuxCommandState::completed, "iTerm2 opened for the named tmux target.");
}

std::optional<std::string> DevelopmentHTTPListener::respondTerminal(const std::string& body) const {
    // One guard spans parsing, opening and writing, so an exception from any of the three becomes
    // a 400 reply.
    try {
        TerminalSurfaceRequest request = TerminalSurfaceRequest::fromJson(parseJson(body));
        TerminalSurfaceAcknowledgement acknowledgement = openTerminalSurface(request);
        return developmentHTTPReply(kStatusOK, writeJson(acknowledgement.toJson(DateForm::iso8601), kWireDefault));
    } catch (...) {
        return developmentBadRequestReply();
    }
}

std::optional<std::string> DevelopmentHTTPListener::respondResourceOpen(const std::string& body) const {
    try {
        ResourceOpenRequest request = ResourceOpenRequest::fromJson(parseJson(body));
        ResourceOpenReceipt receipt;
        // The inner guard turns a ResourceOpenError into a receipt marked false, sent with status
        // 200. A missing opener takes the same path. Other exceptions pass on to the outer guard
        // and become a 400 reply.
        try {
            if (!services_.urlOpener) throw ResourceOpenError::openFailed();
            receipt = LocalResourceOpener(*services_.urlOpener, *services_.clock).open(request);
        } catch (const ResourceOpenError& error) {
            receipt = ResourceOpenReceipt{request.url(), false, error.description(), services_.clock->now()};
        }
        // This reply writes its dates as numbers, unlike the other routes, which use ISO 8601. A
        // client that reads receipts depends on that difference.
        return developmentHTTPReply(kStatusOK, writeJson(receipt.toJson(DateForm::number), kWireDefault));
    } catch (...) {
        return developmentBadRequestReply();
    }
}

// Plays the sound, builds the acknowledgement, then touches the ledger. The creation time is
// therefore taken before the ledger is updated. The signals map to other sounds than in
// respondTmux: a failure is "Sosumi" here and "Basso" there.
NodeEvent DevelopmentHTTPListener::receiveEvent(const NodeEvent& event) const {
    const char* sound = nullptr;
    if (event.talkback) {
        switch (*event.talkback) {
            case TalkbackSignal::completed: sound = "Glass"; break;
            case TalkbackSignal::attention: sound = "Basso"; break;
            case TalkbackSignal::approvalRequired: sound = "Pop"; break;
            case TalkbackSignal::failed: sound = "Sosumi"; break;
        }
    }
    play(sound);

    NodeEvent acknowledgement;
    acknowledgement.id = Uuid::random();
    acknowledgement.sender = NodeRole::worker;
    acknowledgement.receiver = NodeRole::coordinator;
    acknowledgement.kind = NodeEventKind::acknowledgement;
    // A ping is answered with "pong"; any other kind comes back as "received:" followed by its raw
    // value.
    acknowledgement.payload =
        event.kind == NodeEventKind::ping ? std::string("pong") : "received:" + std::string(rawValue(event.kind));
    acknowledgement.transferID = event.transferID;
    acknowledgement.role = WorkRole::builder;
    acknowledgement.talkback = event.talkback;
    acknowledgement.createdAt = services_.clock->now();

    if (event.kind == NodeEventKind::workCompleted && services_.transferLedger) {
        std::optional<TransferRecord> record;
        try {
            record = TransferRecord::fromJson(parseJson(event.payload), DateForm::iso8601);
        } catch (...) {
            // A payload that is no transfer record is still an event: it is acknowledged and changes no ledger.
        }
        if (record) {
            // The sender learns nothing of the ledger's outcome; a failed put still gets its update.
            try {
                services_.transferLedger->put(*record);
            } catch (...) {
                // Only the file write failed: the record stays in memory, so the update below still finds it.
            }
            try {
                // The update follows the put because it finds the record by its key. It asks for
                // succeeded whatever status the payload carried.
                services_.transferLedger->update(record->idempotencyKey(), TransferStatus::succeeded, std::nullopt,
                                                 services_.clock->now());
            } catch (...) {
                // Only the file write failed: the update stays in memory for the next write, and the sender is
                // acknowledged either way.
            }
        }
    }
    return acknowledgement;
}

std::optional<std::string> DevelopmentHTTPListener::respondEvent(const std::string& body) const {
    std::optional<NodeEvent> event;
    try {
        event = NodeEvent::fromJson(parseJson(body), DateForm::iso8601);
    } catch (...) {
        return developmentBadRequestReply();
    }
    // The event takes effect here, before the reply is written. If writing then fails, the
    // connection closes without an answer although the sound and the ledger update have already
    // happened.
    NodeEvent acknowledgement = receiveEvent(*event);
    try {
        return developmentHTTPReply(kStatusOK, writeJson(acknowledgement.toJson(DateForm::iso8601), kWireDefault));
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Ties one connection to one reader. The server calls received() for each read until it returns
// something other than readMore, and respond() supplies the bytes to send back.
class DevelopmentConnection : public TCPConnectionHandler {
public:
    explicit DevelopmentConnection(const DevelopmentHTTPListener& listener) : listener_(listener) {}

    TCPReadAction received(std::string_view bytes, bool peerFinished, bool failed) override {
        switch (reader_.receive(bytes, peerFinished, failed)) {
            case DevelopmentHTTPRequestReader::Step::needMore: return TCPReadAction::readMore;
            case DevelopmentHTTPRequestReader::Step::cancel: return TCPReadAction::close;
            case DevelopmentHTTPRequestReader::Step::complete: return TCPReadAction::respond;
            // A refusal still asks to respond, since the peer is owed a 400. The flag carries that
            // decision over to respond().
            case DevelopmentHTTPRequestReader::Step::refuse: refused_ = true; return TCPReadAction::respond;
        }
        return TCPReadAction::close;
    }

    std::optional<std::string> respond() override {
        if (refused_ || !reader_.request()) return developmentBadRequestReply();
        return listener_.respond(*reader_.request());
    }

private:
    const DevelopmentHTTPListener& listener_;
    DevelopmentHTTPRequestReader reader_;
    bool refused_ = false;
};

}  // namespace

std::unique_ptr<TCPServer> makeDevelopmentHTTPServer(const DevelopmentHTTPListener& listener, std::uint16_t port,
                                                     bool loopbackOnly, std::function<void(const std::string&)> report) {
    TCPServerOptions options;
    options.port = port;
    options.loopbackOnly = loopbackOnly;
    options.maximumReadBytes = kDevelopmentReadStepBytes;
    options.report = std::move(report);
    // The factory makes a new handler for each connection, so gathered bytes and the refusal flag
    // are never shared. The listener is captured by reference and used by them all.
    return std::make_unique<TCPServer>(options,
                                       [&listener] { return std::make_unique<DevelopmentConnection>(listener); });
}

int runDevelopmentHTTPListener(std::uint16_t port, const DevelopmentListenerConfiguration& configuration) {
    DevelopmentHTTPListener listener(configuration.services);
    // Holds the configuration by reference and is also handed to the server as its report
    // function, so the configuration must last until run() returns.
    const auto writeError = [&configuration](const std::string& line) {
        const std::string message = "harbinode-agent: " + line + "\n";
        if (configuration.writeError) {
            configuration.writeError(message);
        } else {
            std::fwrite(message.data(), 1, message.size(), stderr);
        }
    };

    // Declared after the listener so that it is destroyed first; its handlers refer to that
    // listener.
    std::unique_ptr<TCPServer> server;
    try {
        server = makeDevelopmentHTTPServer(listener, port, false, writeError);
    } catch (const std::exception& error) {
        writeError(error.what());
        return 1;
    }
    // Announced only once the server has been constructed, so the line does not appear when the
    // port cannot be had.
    const std::string line = "harbinode-agent listening on port " + std::to_string(port) + " (development only)\n";
    if (configuration.writeOutput) {
        configuration.writeOutput(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Output to a pipe or file is buffered, and run() does not return while serving, so
        // without the flush a waiting parent process might not see the line.
        std::fflush(stdout);
    }
    server->run();
    return 0;
}

}  // namespace harbinode
