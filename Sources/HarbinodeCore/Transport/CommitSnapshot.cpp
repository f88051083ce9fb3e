/*
 * Copies one commit of a local repository to a worker as a tar stream. head asks git for the
 * current hash and builds the value; upload has git archive that hash and passes the bytes to the
 * connection. The hash is fixed from then on, so a later commit in the repository does not change
 * what is sent or where it goes.
 */
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

namespace harbinode {

namespace {

bool isCommitHash(std::string_view text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name such as ".." passes too; remoteDirectory joins it to the hash with "-", which makes it an
// ordinary folder name.
bool isSnapshotName(std::string_view text) {
    return !text.empty() && text.size() <= 80 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
           });
}

// The folder's own name, as a file URL gives it: trailing slashes do not count.
std::string folderOwnName(std::string_view path) {
    // "/work/app//" gives "app", and a path without a slash is its own name.
    std::size_t end = path.find_last_not_of('/');
    // Both results here, "" and "/", are then refused by isSnapshotName.
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    std::size_t slash = path.rfind('/', end);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end + 1 - start));
}

// git with an explicit argument list; its standard error goes to the null device so it can never stall it, and
// none of its text is kept on failure.
std::string runGit(ProcessRunner& runner, const std::string& repository, std::vector<std::string> arguments) {
    ProcessRequest request;
    request.executable = CommitSnapshot::kGitProgram;
    request.arguments = {"-C", repository};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.stdoutMode = StdoutMode::capture;
    request.stderrMode = StderrMode::null;
    // An archive is held whole, however large.
    request.outputLimit = std::numeric_limits<std::size_t>::max();
    ProcessResult result = runner.run(request);
    if (!result.launched) throw ProcessStartError(result.launchError);
    if (!result.succeeded()) throw RemotePaneError::invalidRequest();
    // A member of a local is not moved on return by itself; without the move a whole archive would
    // be copied.
    return std::move(result.output);
}

}  // namespace

CommitSnapshot::CommitSnapshot(std::string repository, std::string commit)
    : repository_(std::move(repository)), commit_(std::move(commit)) {
    if (!isCommitHash(commit_)) throw RemotePaneError::invalidRequest();
    name_ = folderOwnName(repository_);
    if (!isSnapshotName(name_)) throw RemotePaneError::invalidRequest();
}

CommitSnapshot CommitSnapshot::head(const std::string& repository, ProcessRunner& runner) {
    std::string output = runGit(runner, repository, {"rev-parse", "HEAD"});
    // git ends the hash with a line feed, which the check for exactly 40 digits would refuse.
    return CommitSnapshot(repository, trimWhitespaceAndNewlines(repairUtf8(output)));
}

std::string CommitSnapshot::remoteDirectory(const std::string& username) const {
    // Homes live under /home on this platform.
    return "/home/" + username + "/.harbinode/snapshots/" + name_ + "-" + commit_;
}

Bytes CommitSnapshot::archive(ProcessRunner& runner) const {
    return bytesOf(runGit(runner, repository_, {"archive", "--format=tar", commit_}));
}

void CommitSnapshot::upload(const NodeConnectionInterface& connection, ProcessRunner& runner) const {
    std::optional<Bytes> bytes;
    // An exception that left the thread's function would end the process, so it is carried over
    // and thrown again on the calling thread. Both variables are read only after join, which makes
    // the thread's writes visible; past the rethrow, bytes is set.
    std::exception_ptr failure;
    std::thread archiver([&] {
        try {
            bytes = archive(runner);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    archiver.join();
    if (failure) std::rethrow_exception(failure);
    connection.uploadArchive(*bytes, remoteDirectory(connection.username()));
}

}  // namespace harbinode
