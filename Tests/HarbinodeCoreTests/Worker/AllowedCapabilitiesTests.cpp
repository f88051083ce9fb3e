// What a paired worker grants: the allowed-capabilities file read into tmux grants and snapshot upload.
#include "HarbinodeCore/Worker/AllowedCapabilities.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::ScratchFolder;
using testing::writeWholeFile;

namespace fs = std::filesystem;

// Only the access level varies. The scope names one session, "build", which the "*" scope of the
// grants has to cover.
CapabilityRequest tmuxRequest(AccessLevel access) {
    return CapabilityRequest{"tmux", access, ResourceScope::tmux("build"), true, "op"};
}

// What the grants decide for an approved tmux request at each access level, and whether uploads are allowed.
struct Allowance {
    PermissionDecision::Kind read;
    PermissionDecision::Kind write;
    PermissionDecision::Kind execute;
    bool upload;
};

// Asks the evaluator instead of comparing grant lists, so the table states what a worker may do
// and not how the grants are written.
Allowance allowanceOf(const AllowedCapabilities& allowed) {
    const CapabilityPermissionEvaluator evaluator(allowed.grants);
    return Allowance{evaluator.evaluate(tmuxRequest(AccessLevel::read)).kind(),
                     evaluator.evaluate(tmuxRequest(AccessLevel::write)).kind(),
                     evaluator.evaluate(tmuxRequest(AccessLevel::execute)).kind(), allowed.snapshotUpload};
}

constexpr auto kAllowed = PermissionDecision::Kind::allowed;
constexpr auto kDenied = PermissionDecision::Kind::denied;

TEST(AllowedCapabilities, FileContentsToGrants) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Allowance expected;
    };
    // A missing file gives the built-in grants, while an empty one grants nothing. Names must
    // match in case, but blanks and a carriage return around them are dropped, and empty lines and
    // unknown names are skipped. Known names add up in either order, and the last line needs no
    // line feed.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {kAllowed, kAllowed, kAllowed, true}},
        {"observe-panes", "observe-panes\n", {kAllowed, kDenied, kDenied, false}},
        {"swift-build-test", "swift-build-test\n", {kAllowed, kAllowed, kAllowed, true}},
        {"both", "observe-panes\nswift-build-test\n", {kAllowed, kAllowed, kAllowed, true}},
        {"both, other order", "swift-build-test\nobserve-panes\n", {kAllowed, kAllowed, kAllowed, true}},
        {"unknown name", "build-everything\n", {kDenied, kDenied, kDenied, false}},
        {"case differs", "Observe-Panes\n", {kDenied, kDenied, kDenied, false}},
        {"empty list", "\n", {kDenied, kDenied, kDenied, false}},
        {"empty file", "", {kDenied, kDenied, kDenied, false}},
        {"blanks and CRLF", "  observe-panes \r\n\n", {kAllowed, kDenied, kDenied, false}},
        {"unknown beside a known one", "x\nobserve-panes", {kAllowed, kDenied, kDenied, false}},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        const std::string path = folder.file("allowed-capabilities");
        // The first row writes nothing, so load meets a path that does not exist.
        if (c.file) writeWholeFile(path, *c.file);
        const Allowance got = allowanceOf(AllowedCapabilities::load(path));
        EXPECT_EQ(got.read, c.expected.read) << c.name;
        EXPECT_EQ(got.write, c.expected.write) << c.name;
        EXPECT_EQ(got.execute, c.expected.execute) << c.name;
        EXPECT_EQ(got.upload, c.expected.upload) << c.name;
    }
    // Every grant still asks for the owner's approval.
    for (const auto& grant : AllowedCapabilities::fromNames({"observe-panes", "swift-build-test"}).grants) {
        // The requests in the table are already approved, so their results cannot show whether a
        // grant demands approval; the field is checked directly.
        EXPECT_TRUE(grant.ownerApprovalRequired);
        EXPECT_EQ(grant.scope, ResourceScope::tmux("*"));
    }
    // The built-in set and the evaluator's shipped grants have to stay equal, or a worker without
    // the file would grant something else.
    EXPECT_EQ(AllowedCapabilities::builtIn().grants, CapabilityPermissionEvaluator::shippedGrants());
}

TEST(AllowedCapabilities, AFileThatExistsButCannotBeReadGrantsNothing) {
    ScratchFolder folder;
    const std::string fifo = folder.file("fifo");
    // Opening a FIFO without a writer for reading would block, so load has to recognise it before
    // it waits for content.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.file("directory");
    fs::create_directory(directory);
    const std::string link = folder.file("link");
    // The target would grant everything if the link were followed, so a denial shows that the link
    // itself is refused.
    writeWholeFile(folder.file("target"), "swift-build-test\n");
    fs::create_symlink(folder.file("target"), link);
    // All three paths exist, and none may be treated like the missing file, which would give the
    // built-in grants.
    for (const auto& path : {fifo, directory, link}) {
        const Allowance got = allowanceOf(AllowedCapabilities::load(path));
        // Read is the one level that both known names allow, so its denial rules out either of
        // them.
        EXPECT_EQ(got.read, kDenied) << path;
        EXPECT_FALSE(got.upload) << path;
    }
}

}  // namespace
}  // namespace harbinode
