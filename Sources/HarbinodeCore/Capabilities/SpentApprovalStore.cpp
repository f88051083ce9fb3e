/*
 * Records used approvals in one shared file so that a second use of the same id is refused. spend
 * locks the file, decodes it, looks for the id and then either appends one line or rewrites the
 * record without its expired entries. The lock covers the whole sequence, and Outcome::recorded is
 * returned only after the write call has come back. Each failure is turned into a
 * SpentApprovalStoreError whose kind tells the stage that failed, and the caller must not run the
 * command then.
 */
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"

#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <cmath>

namespace harbinode {

namespace {

using Kind = SpentApprovalStoreError::Kind;

// Approvals live 300 seconds, so five minutes after the last approved command no entry can still refuse a replay.
std::string unreadableRecord(const std::string& why, const std::string& path) {
    return "The worker could not read its record of spent approvals (" + why + "), so nothing was run. " + path +
           " can be removed once five minutes have passed since the last approved command.";
}

// Rounded up, so an entry is never dropped while its approval could still be used.
std::int64_t unixMillisecondsRoundedUp(Timestamp t) {
    // A fraction of a millisecond counts as a whole one: 1000000.4 becomes 1000001.
    const double milliseconds = std::ceil(unixSeconds(t) * 1000.0);
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // as 0 along with negative times.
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

SpentApprovalStoreError::SpentApprovalStoreError(Kind kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind) {}

SpentApprovalStore::SpentApprovalStore(std::string path, std::chrono::milliseconds lockWait, std::size_t maximumBytes)
    : path_(std::move(path)), lockWait_(lockWait), maximumBytes_(maximumBytes) {}

std::vector<SpentApprovalStore::Entry> SpentApprovalStore::decode(const std::string& contents) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line is no entry
        const std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        // A line without a space gets neither an id nor an expiry, and so fails the check below.
        const auto id = space == std::string_view::npos ? std::nullopt : Uuid::parse(line.substr(0, space));
        const std::string_view expiry = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        // Signs and blanks are refused before parsing, and 18 digits at most keep the number
        // within std::int64_t.
        const bool digitsOnly = !expiry.empty() && expiry.size() <= 18 &&
                                std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto milliseconds = digitsOnly ? parseDecimalInteger(expiry) : std::nullopt;
        // One bad line fails the whole record. Skipping it could lose a spent id and let that
        // approval run again.
        if (!id || !milliseconds)
            throw SpentApprovalStoreError(Kind::undecodable,
                                          "The record of spent approvals holds a line that is not an approval.");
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
    // Declared outside the try so that the locked file lives until spend returns. Were it released
    // between the search and the write, two processes could both find the id absent and both run
    // the command.
    std::optional<LockedFile> file;
    try {
        // One deadline serves both attempts to open the file, so making the folder does not start
        // the wait afresh.
        const auto deadline = std::chrono::steady_clock::now() + lockWait_;
        try {
            file.emplace(path_, deadline, maximumBytes_);
        } catch (const FileLockTimedOut&) {
            // Caught ahead of FileError and passed on, so that a timeout is reported as busy and
            // never treated as a missing folder.
            throw;
        } catch (const FileError&) {
            // The data folder is made only when it is missing, not looked at on every spend.
            if (fileExists(parentOf(path_))) throw;
            // Reached only when the parent folder does not exist; with the folder in place the
            // first error stands and becomes unusable.
            createFolders(parentOf(path_), mode_t(0700));
            file.emplace(path_, deadline, maximumBytes_);
        }
    } catch (const FileLockTimedOut&) {
        throw SpentApprovalStoreError(Kind::busy,
                                      "The worker could not check its record of spent approvals; nothing was run.");
    } catch (const FileError& error) {
        throw SpentApprovalStoreError(Kind::unusable, unreadableRecord(error.what(), path_));
    }
    const std::string& contents = file->contents();
    std::vector<Entry> entries;
    try {
        entries = decode(contents);
    } catch (const SpentApprovalStoreError&) {
        // decode knows no path, so its error is replaced by one of the same kind that names the
        // file.
        throw SpentApprovalStoreError(Kind::undecodable,
                                      unreadableRecord(path_ + " holds a line that is not an approval", path_));
    }
    for (const Entry& entry : entries) {
        // Expired entries are searched too, so an id is refused for as long as its line remains.
        if (entry.id == id) return Outcome::alreadySpent;
    }

    // Nothing at or past its expiry can be used again, so it need not be kept.
    const std::int64_t nowMilliseconds = static_cast<std::int64_t>(std::floor(unixSeconds(now) * 1000.0));
    const std::size_t expired =
        static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.expiresAtUnixMilliseconds <= nowMilliseconds;
        }));
    // The expiry is rounded up and the present time down, so both roundings err towards keeping an
    // entry: an expiry at 1000.4 ms is stored as 1001 and is still live at 1000.9, which counts as
    // 1000.
    const Entry spent{id, unixMillisecondsRoundedUp(expiresAt)};
    const std::string line = encode({spent});
    // Appending behind a cut-off line would fuse the two into one undecodable line. The rewrite
    // drops the fragment instead, as decode never returned it.
    const bool unfinishedLine = !contents.empty() && contents.back() != '\n';
    const bool fits = contents.size() + line.size() <= maximumBytes_;
    // With 64 expired entries out of 128 the record is rewritten; with 64 out of 200 it waits,
    // unless one of the other two conditions forces it.
    const bool dropExpired = expired >= kExpiredBeforeRewrite && expired * 2 >= entries.size();
    try {
        if (!unfinishedLine && fits && !dropExpired) {
            file->append(line);
            return Outcome::recorded;
        }
        std::vector<Entry> kept;
        kept.reserve(entries.size() - expired + 1);
        for (const Entry& entry : entries) {
            if (entry.expiresAtUnixMilliseconds > nowMilliseconds) kept.push_back(entry);
        }
        kept.push_back(spent);
        const std::string text = encode(kept);
        // Measured after the expired entries are gone, and before replace, so a full record leaves
        // the file as it was. This error is no FileError and passes the handler below unchanged.
        if (text.size() > maximumBytes_) {
            throw SpentApprovalStoreError(Kind::full,
                                          "Too many approvals were used on this worker in the last five minutes, so "
                                          "nothing was run. It takes approved commands again as those approvals "
                                          "expire.");
        }
        file->replace(text);
        return Outcome::recorded;
    } catch (const FileError& error) {
        throw SpentApprovalStoreError(Kind::unwritable, "The worker could not write its record of spent approvals (" +
                                                            std::string(error.what()) + "), so nothing was run.");
    }
}

}  // namespace harbinode
