/*
 * Keeps job requests and their outcomes as JSON files in two sibling folders, paired by a file
 * name made from the request's id. submit() writes a request, open() lists those still waiting,
 * and answer() adds the outcome that closes one; the request file itself stays in place. The
 * object holds only a path and an age limit, so each operation opens the folders afresh and sees
 * what is on disk at that moment. Readers treat missing folders as an empty inbox, and only the
 * two writers create them.
 */
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"

#include <algorithm>

namespace harbinode {

namespace {

constexpr mode_t kFolderMode = 0700;

// These names must match the ones toJson writes and fromJson tests for.
const std::vector<std::string_view>& outcomeCases() {
    static const std::vector<std::string_view> cases{"finished", "declined", "rejected", "withdrawn"};
    return cases;
}

// Wraps a case's single value under "_0", the key fromJson looks up again.
Json payload(Json value) {
    Json object = Json::object();
    object["_0"] = std::move(value);
    return object;
}

// The folder that holds the inbox, and the inbox's own name in it.
std::pair<std::string, std::string> splitLast(const std::string& path) {
    // "/data/inbox//" splits into "/data" and "inbox", "/inbox" into "/" and "inbox", and a bare
    // "inbox" into "." and "inbox". Without the trimming, a trailing slash would leave the name
    // empty.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return {".", trimmed};
    return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

}  // namespace

Json AgentJobOutcome::toJson() const {
    switch (kind_) {
    case Kind::finished:
        return encodeOneKey("finished", payload(receipt_->toJson(DateForm::iso8601)));
    case Kind::declined:
        return encodeOneKey("declined", payload(text_));
    case Kind::rejected:
        return encodeOneKey("rejected", payload(text_));
    case Kind::withdrawn:
        return encodeOneKey("withdrawn");
    }
    return Json::object();
}

// The last return takes whatever the tests before it did not match, so a name added to
// outcomeCases needs its own branch here or it would be read as withdrawn.
AgentJobOutcome AgentJobOutcome::fromJson(const Json& value) {
    const OneKeyCase found = decodeOneKey(value, outcomeCases());
    if (found.name == "finished")
        return finished(SignedJobReceipt::fromJson(requireKey(*found.payload, "_0"), DateForm::iso8601));
    if (found.name == "declined") return declined(requireString(*found.payload, "_0"));
    if (found.name == "rejected") return rejected(requireString(*found.payload, "_0"));
    return withdrawn();
}

AgentJobInbox::AgentJobInbox(std::string directory, double maxAge)
    : directory_(std::move(directory)), maxAge_(maxAge) {}

AgentJobInbox AgentJobInbox::standard(const std::string& coordinatorDirectory) {
    return AgentJobInbox(coordinatorDirectory + "/agent-jobs", kStandardMaxAge);
}

std::string AgentJobInbox::receiptSignerKeyPath(const std::string& coordinatorDirectory) {
    return coordinatorDirectory + "/receipt-signer.pub";
}

// Must give the same file name that submit() writes, just as outcomePath must agree with answer().
std::string AgentJobInbox::requestPath(const Uuid& id) const {
    return directory_ + "/requests/" + id.upperString() + ".json";
}

std::string AgentJobInbox::outcomePath(const Uuid& id) const {
    return directory_ + "/outcomes/" + id.upperString() + ".json";
}

std::string AgentJobInbox::encode(const Json& value) { return writeJson(value, kCanonicalEscaped); }

std::string AgentJobInbox::outcomeFileName(const Uuid& id) { return id.upperString() + ".json"; }

struct AgentJobInbox::Folders {
    FolderHandle requests;
    FolderHandle outcomes;
};

std::optional<FolderHandle> AgentJobInbox::inboxFolder() const {
    // The folder that holds the inbox is the owner's own path and may be reached through links; from the inbox
    // down, nothing is.
    const auto [parent, name] = splitLast(directory_);
    auto holder = FolderHandle::open(parent);
    if (!holder) return std::nullopt;
    return holder->child(name);
}

std::optional<FolderHandle> AgentJobInbox::requestsFolder() const {
    auto inbox = inboxFolder();
    return inbox ? inbox->child("requests") : std::nullopt;
}

std::optional<FolderHandle> AgentJobInbox::outcomesFolder() const {
    auto inbox = inboxFolder();
    return inbox ? inbox->child("outcomes") : std::nullopt;
}

// The parent is created and opened by path, then each level below is made through the handle of
// the one above, so the inbox path is not resolved anew for each step.
AgentJobInbox::Folders AgentJobInbox::makeFolders() const {
    const auto [parent, name] = splitLast(directory_);
    createFolders(parent, kFolderMode);
    const FolderHandle inbox = FolderHandle::openExisting(parent).makeChild(name, kFolderMode);
    // Both exist before either is written, as a reader of the pair expects.
    FolderHandle requests = inbox.makeChild("requests", kFolderMode);
    FolderHandle outcomes = inbox.makeChild("outcomes", kFolderMode);
    return Folders{std::move(requests), std::move(outcomes)};
}

void AgentJobInbox::submit(const AgentJobRequest& request) const {
    const Folders folders = makeFolders();
    folders.requests.writeAtomically(request.id().upperString() + ".json", encode(request.toJson(DateForm::iso8601)));
}

// Reads each listed file, drops what is not a request, is too old or has an answer, and returns
// the rest oldest first. A folder that cannot be opened or listed gives an empty result, not an
// error.
std::vector<AgentJobRequest> AgentJobInbox::open(Timestamp now) const {
    const auto requests = requestsFolder();
    if (!requests) return {};
    const auto names = requests->list();
    if (!names) return {};
    // Without an outcomes folder nothing counts as answered, so requests are then filtered by age
    // alone.
    const auto outcomes = outcomesFolder();
    std::vector<AgentJobRequest> kept;
    for (const std::string& name : *names) {
        std::optional<AgentJobRequest> request;
        try {
            const SafeFileRead contents = requests->read(name, kInboxFileRule);
            if (contents.status != SafeFileRead::Status::read) continue;
            request = AgentJobRequest::fromJson(parseJson(contents.contents), DateForm::iso8601);
        } catch (const std::exception&) {
            continue;  // a folder, a stray or half-written file: not a request
        }
        // With a limit of 60, an age of 59 is kept and exactly 60 is dropped. A request dated
        // after now has a negative age and passes any positive limit.
        if (!(maxAge_ > now - request->requestedAt())) continue;
        // The lookup uses the id inside the request, not the name of the file it came from. An
        // outcome that does not decode does not count as an answer.
        if (outcomes && decodeOutcome(outcomes->read(outcomeFileName(request->id()), kInboxFileRule))) continue;
        kept.push_back(std::move(*request));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const AgentJobRequest& a, const AgentJobRequest& b) {
        return a.requestedAt() < b.requestedAt();
    });
    return kept;
}

// A file that is absent, refused by the read rule or malformed gives the same empty result, so
// callers cannot tell these apart.
std::optional<AgentJobOutcome> AgentJobInbox::decodeOutcome(const SafeFileRead& read) {
    if (read.status != SafeFileRead::Status::read) return std::nullopt;
    try {
        return AgentJobOutcome::fromJson(parseJson(read.contents));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns the stored bytes without decoding them, so it can return contents for which outcome()
// gives nothing.
std::optional<std::string> AgentJobInbox::outcomeBytes(const Uuid& id) const {
    const auto outcomes = outcomesFolder();
    if (!outcomes) return std::nullopt;
    SafeFileRead read = outcomes->read(outcomeFileName(id), kInboxFileRule);
    if (read.status != SafeFileRead::Status::read) return std::nullopt;
    // The explicit move matters: a member of a local object is not moved from implicitly on
    // return.
    return std::move(read.contents);
}

std::optional<AgentJobOutcome> AgentJobInbox::outcome(const Uuid& id) const {
    const auto outcomes = outcomesFolder();
    if (!outcomes) return std::nullopt;
    return decodeOutcome(outcomes->read(outcomeFileName(id), kInboxFileRule));
}

// Goes through open() so that the same age and answer rules apply, at the cost of reading the
// whole requests folder.
bool AgentJobInbox::isOpen(const Uuid& id, Timestamp now) const {
    const auto requests = open(now);
    return std::any_of(requests.begin(), requests.end(), [&](const AgentJobRequest& r) { return r.id() == id; });
}

// Writes the whole outcome under a temporary name, then links it to the final one. Linking reports
// a name already in use instead of replacing it, so the first answer stands and a reader never
// finds a half-written file under the final name.
void AgentJobInbox::answer(const Uuid& id, const AgentJobOutcome& outcome) const {
    const Folders folders = makeFolders();
    const std::string finalName = outcomeFileName(id);
    // Appended piece by piece: GCC 12 misreads "." + a temporary string as an oversized copy.
    std::string temporaryName = ".";
    temporaryName += id.upperString();
    temporaryName += '-';
    // The random part gives two simultaneous answers to one id separate temporary files, leaving
    // the link to decide between them.
    temporaryName += Uuid::random().upperString();
    const std::string bytes = encode(outcome.toJson());
    folders.outcomes.writeNew(temporaryName, bytes);
    LinkResult result;
    try {
        result = folders.outcomes.link(temporaryName, finalName);
    } catch (...) {
        folders.outcomes.remove(temporaryName);
        throw;
    }
    // Removed before the result is examined, so the temporary name also goes away when another
    // answer came first.
    folders.outcomes.remove(temporaryName);
    if (result == LinkResult::nameTaken) throw AgentJobInboxError::alreadyAnswered();
}

}  // namespace harbinode
