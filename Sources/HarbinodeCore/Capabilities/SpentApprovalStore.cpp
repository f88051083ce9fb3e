#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"

#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <cmath>

namespace harbinode {

namespace {

const char* describe(SpentApprovalStoreError::Kind kind) {
    switch (kind) {
    case SpentApprovalStoreError::Kind::unusable: return "The record of spent approvals could not be read or written.";
    case SpentApprovalStoreError::Kind::busy: return "The record of spent approvals stayed locked by another process.";
    case SpentApprovalStoreError::Kind::undecodable: return "The record of spent approvals holds a line that is not an approval.";
    }
    return "The record of spent approvals could not be used.";
}

// Rounded up, so an entry is never dropped while its approval could still be used.
std::int64_t unixMillisecondsRoundedUp(Timestamp t) {
    const double milliseconds = std::ceil(unixSeconds(t) * 1000.0);
    if (!(milliseconds > 0)) return 0;
    if (milliseconds >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
    return static_cast<std::int64_t>(milliseconds);
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SpentApprovalStoreError::SpentApprovalStoreError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

SpentApprovalStore::SpentApprovalStore(std::string path, std::chrono::milliseconds lockWait)
    : path_(std::move(path)), lockWait_(lockWait) {}

std::vector<SpentApprovalStore::Entry> SpentApprovalStore::decode(const std::string& contents) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        const std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) throw SpentApprovalStoreError(SpentApprovalStoreError::Kind::undecodable);
        const auto id = Uuid::parse(line.substr(0, space));
        const std::string_view expiry = line.substr(space + 1);
        const bool digitsOnly = !expiry.empty() && expiry.size() <= 18 &&
                                std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto milliseconds = digitsOnly ? parseDecimalInteger(expiry) : std::nullopt;
        if (!id || !milliseconds) throw SpentApprovalStoreError(SpentApprovalStoreError::Kind::undecodable);
        entries.push_back({*id, *milliseconds});
    }
    return entries;
}

std::string SpentApprovalStore::encode(const std::vector<Entry>& entries) {
    std::string text;
    text.reserve(entries.size() * 52);
    for (const Entry& entry : entries) {
        text += entry.id.upperString();
        text += ' ';
        text += std::to_string(entry.expiresAtUnixMilliseconds);
        text += '\n';
    }
    return text;
}

SpentApprovalStore::Outcome SpentApprovalStore::spend(const Uuid& id, Timestamp expiresAt, Timestamp now) const {
    using Kind = SpentApprovalStoreError::Kind;
    try {
        createFolders(parentOf(path_), mode_t(0700));
        LockedFile file(path_, std::chrono::steady_clock::now() + lockWait_, kMaximumFileBytes);
        const std::vector<Entry> entries = decode(file.contents());
        for (const Entry& entry : entries) {
            if (entry.id == id) return Outcome::alreadySpent;
        }
        // Nothing at or past its expiry can be used again, so it need not be kept.
        const std::int64_t nowMilliseconds = static_cast<std::int64_t>(std::floor(unixSeconds(now) * 1000.0));
        std::vector<Entry> kept;
        kept.reserve(entries.size() + 1);
        for (const Entry& entry : entries) {
            if (entry.expiresAtUnixMilliseconds > nowMilliseconds) kept.push_back(entry);
        }
        kept.push_back({id, unixMillisecondsRoundedUp(expiresAt)});
        file.replace(encode(kept));
        return Outcome::recorded;
    } catch (const FileLockTimedOut&) {
        throw SpentApprovalStoreError(Kind::busy);
    } catch (const FileError&) {
        throw SpentApprovalStoreError(Kind::unusable);
    }
}

}  // namespace harbinode
