#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"

#include <algorithm>

namespace harbinode {

namespace {

constexpr mode_t kFolderMode = 0700;

const std::vector<std::string_view>& outcomeCases() {
    static const std::vector<std::string_view> cases{"finished", "declined", "rejected", "withdrawn"};
    return cases;
}

Json payload(Json value) {
    Json object = Json::object();
    object["_0"] = std::move(value);
    return object;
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

std::string AgentJobInbox::requestPath(const Uuid& id) const {
    return directory_ + "/requests/" + id.upperString() + ".json";
}

std::string AgentJobInbox::outcomePath(const Uuid& id) const {
    return directory_ + "/outcomes/" + id.upperString() + ".json";
}

std::string AgentJobInbox::encode(const Json& value) { return writeJson(value, kCanonicalEscaped); }

void AgentJobInbox::makeFolders() const {
    createFolders(directory_ + "/requests", kFolderMode);
    createFolders(directory_ + "/outcomes", kFolderMode);
}

void AgentJobInbox::submit(const AgentJobRequest& request) const {
    makeFolders();
    AtomicWriteOptions options;
    options.createParentFolders = false;
    writeFileAtomically(requestPath(request.id()), encode(request.toJson(DateForm::iso8601)), options);
}

std::vector<AgentJobRequest> AgentJobInbox::open(Timestamp now) const {
    const std::string folder = directory_ + "/requests";
    const auto names = listFolder(folder);
    if (!names) return {};
    std::vector<AgentJobRequest> kept;
    for (const std::string& name : *names) {
        std::optional<AgentJobRequest> request;
        try {
            const auto contents = readFileIfExists(folder + "/" + name);
            if (!contents) continue;
            request = AgentJobRequest::fromJson(parseJson(*contents), DateForm::iso8601);
        } catch (const std::exception&) {
            continue;  // a folder, a stray or half-written file: not a request
        }
        if (!(maxAge_ > now - request->requestedAt())) continue;
        if (outcome(request->id())) continue;
        kept.push_back(std::move(*request));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const AgentJobRequest& a, const AgentJobRequest& b) {
        return a.requestedAt() < b.requestedAt();
    });
    return kept;
}

std::optional<AgentJobOutcome> AgentJobInbox::outcome(const Uuid& id) const {
    try {
        const auto contents = readFileIfExists(outcomePath(id));
        if (!contents) return std::nullopt;
        return AgentJobOutcome::fromJson(parseJson(*contents));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool AgentJobInbox::isOpen(const Uuid& id, Timestamp now) const {
    const auto requests = open(now);
    return std::any_of(requests.begin(), requests.end(), [&](const AgentJobRequest& r) { return r.id() == id; });
}

void AgentJobInbox::answer(const Uuid& id, const AgentJobOutcome& outcome) const {
    makeFolders();
    const std::string finalPath = outcomePath(id);
    const std::string temporaryPath = directory_ + "/outcomes/." + id.upperString() + "-" + Uuid::random().upperString();
    const std::string bytes = encode(outcome.toJson());
    writeNewFile(temporaryPath, bytes);
    LinkResult result;
    try {
        result = linkFile(temporaryPath, finalPath);
    } catch (...) {
        removeFile(temporaryPath);
        throw;
    }
    removeFile(temporaryPath);
    if (result == LinkResult::nameTaken) throw AgentJobInboxError::alreadyAnswered();
}

}  // namespace harbinode
