#pragma once
// The folder inbox between outside coding agents and the owner: requests/<ID>.json filed by agents, and
// outcomes/<ID>.json, the one answer to each, stored by a hard link so the first of several writers wins,
// across processes, without a lock.
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/System/FolderHandle.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

// The owner's answer to one request.
class AgentJobOutcome {
public:
    enum class Kind { finished, declined, rejected, withdrawn };

    static AgentJobOutcome finished(SignedJobReceipt receipt) { return AgentJobOutcome(std::move(receipt)); }
    static AgentJobOutcome declined(std::string text) { return AgentJobOutcome(Kind::declined, std::move(text)); }
    static AgentJobOutcome rejected(std::string text) { return AgentJobOutcome(Kind::rejected, std::move(text)); }
    static AgentJobOutcome withdrawn() { return AgentJobOutcome(Kind::withdrawn, {}); }

    Kind kind() const { return kind_; }
    const std::optional<SignedJobReceipt>& receipt() const { return receipt_; }  // finished only
    const std::string& text() const { return text_; }                            // declined and rejected

    // {"<case>":{"_0":payload}}, {"withdrawn":{}}; dates as ISO-8601.
    Json toJson() const;
    // Exactly one case key (others ignored); throws JsonDecodeError.
    static AgentJobOutcome fromJson(const Json& value);

    bool operator==(const AgentJobOutcome&) const = default;

private:
    explicit AgentJobOutcome(SignedJobReceipt receipt) : kind_(Kind::finished), receipt_(std::move(receipt)) {}
    AgentJobOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::optional<SignedJobReceipt> receipt_;
    std::string text_;
};

class AgentJobInboxError : public std::exception {
public:
    enum class Kind { alreadyAnswered };

    static AgentJobInboxError alreadyAnswered() { return AgentJobInboxError(Kind::alreadyAnswered); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "This request was already answered."; }
    bool operator==(const AgentJobInboxError& other) const noexcept { return kind_ == other.kind_; }

private:
    explicit AgentJobInboxError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// Holds no lock and no cache: every call works on what is on disk, so any number of inboxes in any number of
// processes may share one folder. Others write into it, so its folders are entered by descriptor without following
// a link (from the folder that holds the inbox down), and each file is read with the safe reader: no link, no
// FIFO, nothing larger than 64 KiB, this user's files only. Anything else counts as absent.
class AgentJobInbox {
public:
    static constexpr double kStandardMaxAge = 3600;

    AgentJobInbox(std::string directory, double maxAge);

    // "agent-jobs" in the data folder, requests open for an hour.
    static AgentJobInbox standard(const std::string& coordinatorDirectory);
    // "receipt-signer.pub" in the data folder: the owner's receipt key as published for agents.
    static std::string receiptSignerKeyPath(const std::string& coordinatorDirectory);

    const std::string& directory() const { return directory_; }
    double maxAge() const { return maxAge_; }

    std::string requestPath(const Uuid& id) const;  // requests/<ID>.json
    std::string outcomePath(const Uuid& id) const;  // outcomes/<ID>.json

    // Files the request atomically, replacing one of the same id; creates the folders (0700) first.
    // Validates nothing. Throws FileError, also when requests/ or outcomes/ is a link, a file or a FIFO.
    void submit(const AgentJobRequest& request) const;

    // Requests younger than maxAge (strictly) without a readable outcome, oldest first; equal times keep the
    // folder's listing order. Unreadable files are skipped. Creates nothing, never throws.
    std::vector<AgentJobRequest> open(Timestamp now) const;

    // The decoded answer; absent when missing, unreadable or not an outcome. Creates nothing, never throws.
    std::optional<AgentJobOutcome> outcome(const Uuid& id) const;
    // The bytes of outcomes/<ID>.json as they are; absent when missing or unreadable. Never throws.
    std::optional<std::string> outcomeBytes(const Uuid& id) const;

    bool isOpen(const Uuid& id, Timestamp now) const;

    // Stores the answer once: a finished temporary file is linked to outcomes/<ID>.json, which never replaces,
    // and is then removed whatever happened. Throws AgentJobInboxError::alreadyAnswered when any file holds
    // the name already, FileError for other failures. Does not ask whether the request exists.
    void answer(const Uuid& id, const AgentJobOutcome& outcome) const;

    // How every inbox file is written: compact, keys sorted, "/" as "\/".
    static std::string encode(const Json& value);

    // requests/ or outcomes/, entered as described above, for a reader that keeps its own view of the inbox;
    // absent when it is missing or no folder.
    std::optional<FolderHandle> requestsFolder() const;
    std::optional<FolderHandle> outcomesFolder() const;

    // The name of a request's answer in outcomes/: "<ID>.json".
    static std::string outcomeFileName(const Uuid& id);

private:
    static std::optional<AgentJobOutcome> decodeOutcome(const SafeFileRead& read);
    struct Folders;
    // Creates what is missing (0700) and opens both folders. Throws FileError.
    Folders makeFolders() const;
    std::optional<FolderHandle> inboxFolder() const;

    std::string directory_;
    double maxAge_;
};

}  // namespace harbinode
