// export, validate and receipt: the receipt's printed verdict and files in-process, then the built program
// collecting this machine's manifest and another's through a real sshd.
#include "HarbinodeCore/Fleet/HandoffReceipt.hpp"
#include "HarbinodeCore/Fleet/ManifestCollector.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ZshLoginServer.hpp"
#include "harbinodeTests/CommandLineOverSSH.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::kUsageStart;
using testing::folderEntries;
using testing::readWholeFile;
using testing::RecordingProcessRunner;
using testing::runTool;
using testing::runToolThroughSSH;
using testing::ScratchFolder;
using testing::ToolRun;
using testing::writeWholeFile;
using testing::ZshLoginServer;
using testing::zshLoginUnavailableReason;

ToolObservation present(const std::string& name, std::optional<std::string> version) {
    return ToolObservation{name, true, "/usr/bin/" + name, std::move(version)};
}

MachineManifest manifestWith(const std::string& host, std::vector<ToolObservation> tools) {
    return MachineManifest(kManifestSchemaVersion, host, "Linux", "x86_64", 5'000'000'000, std::move(tools),
                           MachineManifest::appleIntelligenceFor("x86_64"), 800'000'000);
}

std::string writeManifest(const ScratchFolder& folder, const std::string& name, const MachineManifest& manifest) {
    const std::string path = folder.file(name);
    JSONFile::writeDocument(manifest.toJson(DateForm::iso8601), path);
    return path;
}

MachineManifest readManifest(const std::string& path) {
    return MachineManifest::fromJson(JSONFile::readDocument(path), DateForm::iso8601);
}

std::vector<ToolObservation> sourceTools() {
    return {present("git", "git version 2.39"), present("swift", "Swift version 6.0"), present("gh", "gh 2.40"),
            present("tmux", "tmux 3.3a")};
}

TEST(ReceiptCommand, PrintsTheVerdictAndWritesTheReceipt) {
    ScratchFolder folder;
    const std::string source = writeManifest(folder, "source.json", manifestWith("studio", sourceTools()));
    struct Case {
        const char* name;
        std::vector<ToolObservation> targetTools;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"equal", sourceTools(), "ready\n"},
        {"two missing, one in another version",
         {present("git", "git version 2.39"), ToolObservation{"swift", false, std::nullopt, std::nullopt},
          present("tmux", "tmux 3.4")},
         "blocked\nmissing: swift, gh\nversion mismatch: tmux\n"},
        {"only a version",
         {present("git", "git version 2.40"), present("swift", "Swift version 6.0"), present("gh", "gh 2.40"),
          present("tmux", "tmux 3.3a")},
         "blocked\nversion mismatch: git\n"},
        {"one missing",
         {present("git", "git version 2.39"), present("swift", "Swift version 6.0"), present("tmux", "tmux 3.3a")},
         "blocked\nmissing: gh\n"},
    };
    for (const auto& c : cases) {
        const MachineManifest target = manifestWith("builder", c.targetTools);
        const std::string targetPath = writeManifest(folder, "target.json", target);
        const std::string output = folder.file("receipt.json");
        const ToolRun run = runTool({"receipt", "--source", source, "--target", targetPath, "--output", output},
                                    folder.path());
        EXPECT_EQ(run.status, 0) << c.name << run.err;
        EXPECT_EQ(run.out, c.printed) << c.name;
        EXPECT_EQ(run.err, "");
        const HandoffReceipt written = HandoffReceipt::fromJson(JSONFile::readDocument(output), DateForm::iso8601);
        EXPECT_EQ(written.sourceManifest, readManifest(source));
        EXPECT_EQ(written.targetManifest, target);
        EXPECT_EQ(written.schemaVersion, "harbinode.receipt.v1");
        EXPECT_EQ(written.ready(), c.printed == "ready\n");
    }

    // A tool name from a foreign manifest cannot reach the terminal raw.
    const std::string hostile = writeManifest(folder, "hostile.json", manifestWith("x", {present("\x1b]0;x\x07", "1")}));
    const ToolRun run = runTool({"receipt", "--source", hostile, "--target", source, "--output", folder.file("h.json")},
                                folder.path());
    EXPECT_EQ(run.out, "blocked\nmissing: \\x1b]0;x\\x07\n");
}

TEST(ReceiptCommand, ReadsInOrderAndCreatesNoFolder) {
    ScratchFolder folder;
    const std::string manifest = writeManifest(folder, "m.json", manifestWith("studio", sourceTools()));
    writeWholeFile(folder.file("not-a-manifest.json"), "{\"schemaVersion\":\"harbinode.manifest.v1\"}");
    writeWholeFile(folder.file("not-json.json"), "manifest");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
    };
    const std::vector<Case> cases = {
        {"missing source file, before --target is read", {"--source", folder.file("none.json")}, 1},
        {"no --target", {"--source", manifest, "--output", folder.file("r.json")}, 2},
        {"undecodable target", {"--source", manifest, "--target", folder.file("not-a-manifest.json"), "--output",
                                folder.file("r.json")}, 1},
        {"target not JSON", {"--source", manifest, "--target", folder.file("not-json.json"), "--output",
                             folder.file("r.json")}, 1},
        {"no --output", {"--source", manifest, "--target", manifest}, 2},
        {"folder missing", {"--source", manifest, "--target", manifest, "--output", folder.file("new/r.json")}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"receipt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = runTool(args, folder.path());
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.status == 2) {
            EXPECT_EQ(run.out.rfind(kUsageStart, 0), 0u) << c.name;
        } else {
            EXPECT_EQ(run.out, "") << c.name;
            EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u) << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("r.json")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("new")));

    // An existing file is replaced.
    writeWholeFile(folder.file("r.json"), "old");
    const ToolRun run =
        runTool({"receipt", "--source", manifest, "--target", manifest, "--output", folder.file("r.json")}, folder.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NO_THROW(HandoffReceipt::fromJson(JSONFile::readDocument(folder.file("r.json")), DateForm::iso8601));
}

TEST(ValidateCommand, AnUnsafeHostNeverStartsSSH) {
    ScratchFolder folder;
    for (const std::string host : {"owner@studio local", "owner@studio;reboot", "-oProxyCommand=x", "$(id)", ""}) {
        RecordingProcessRunner runner;
        CommandLineServices services = systemCommandLineServices(folder.path());
        services.processes = &runner;
        const ToolRun run = runTool({"validate", "--host", host, "--output", folder.file("m.json")}, services);
        EXPECT_EQ(run.status, 1) << host;
        EXPECT_EQ(run.err,
                  "harbinode: Host must be a simple SSH destination without whitespace or shell metacharacters.\n");
        EXPECT_TRUE(runner.requests.empty()) << host;
    }
    // A collection that fails ends the run before --output is read.
    RecordingProcessRunner runner;
    runner.result = RecordingProcessRunner::exited(255, "", "ssh: connect to host studio port 22: Connection refused\n");
    CommandLineServices services = systemCommandLineServices(folder.path());
    services.processes = &runner;
    const ToolRun run = runTool({"validate", "--host", "owner@studio"}, services);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "harbinode: ssh: connect to host studio port 22: Connection refused\n");
    EXPECT_EQ(runner.requests.size(), 1u);
    EXPECT_TRUE(folderEntries(folder.path()).empty());
}

// The built program on this machine: a login zsh runs the diagnostic script (its ~/.zshenv counts the runs).
TEST(ExportCommand, CollectsThisMachineThenWritesWhereToldOnly) {
    HARBINODE_REQUIRE_OR_SKIP(::access("/bin/zsh", X_OK) == 0 ? std::nullopt
                                                                : std::optional<std::string>("/bin/zsh is missing"));
    ScratchFolder home;
    writeWholeFile(home.file(".zshenv"), "print -r -- collected >> \"$HOME/collections\"\n");
    const auto collections = [&] {
        const std::string path = home.file("collections");
        if (!std::filesystem::exists(path)) return std::size_t{0};
        const std::string text = readWholeFile(path);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    const auto tool = [&](const std::vector<std::string>& arguments) {
        ProcessRequest request;
        request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
        request.arguments = arguments;
        request.environment =
            std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
        request.workingDirectory = home.path();
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(60);
        const ProcessResult result = SystemProcessRunner().run(request);
        EXPECT_TRUE(result.launched) << result.launchError;
        return result;
    };

    ProcessResult run = tool({"export", "--output", "this.json"});  // relative to the current folder
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(collections(), 1u);
    const MachineManifest manifest = readManifest(home.file("this.json"));
    EXPECT_EQ(manifest.schemaVersion, "harbinode.manifest.v1");
    EXPECT_EQ(manifest.os, "Linux");
    EXPECT_EQ(manifest.tools.size(), ToolCatalog::entries().size());
    const std::string text = readWholeFile(home.file("this.json"));
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes are written plainly";
    EXPECT_NE(text.find("\n  \"architecture\" : "), std::string::npos) << text.substr(0, 200);

    // Without --output the collection has already run when the usage is printed.
    run = tool({"export"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.output.rfind(kUsageStart, 0), 0u);
    EXPECT_EQ(collections(), 2u);

    run = tool({"export", "--output", home.file("missing/this.json")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errorOutput.rfind("harbinode: ", 0), 0u) << run.errorOutput;
    EXPECT_EQ(collections(), 3u) << "the write fails after the collection";
    EXPECT_FALSE(std::filesystem::exists(home.file("missing")));

    // A receipt of this machine against itself: printed and written, whatever is installed here.
    run = tool({"receipt", "--source", "this.json", "--target", "this.json", "--output", "self.json"});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    const HandoffReceipt self = HandoffReceipt::fromJson(JSONFile::readDocument(home.file("self.json")), DateForm::iso8601);
    EXPECT_TRUE(self.mismatchedTools.empty());
    EXPECT_EQ(run.output.rfind(self.ready() ? "ready\n" : "blocked\nmissing: ", 0), 0u) << run.output;
}

// The built program collecting another machine's manifest through a real sshd and a zsh login.
TEST(ValidateCommand, CollectsAnotherMachineOverSSHAndComparesItWithThisOne) {
    HARBINODE_REQUIRE_OR_SKIP(zshLoginUnavailableReason());
    ZshLoginServer login;
    ScratchFolder home;
    const std::string config = login.ssh().leadingArguments.at(1);

    ProcessResult run = runToolThroughSSH(config, {"validate", "--host", login.destination(), "--output",
                                                   home.file("remote.json")},
                                          home.path());
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errorOutput;
    EXPECT_EQ(run.output, "");
    const MachineManifest remote = readManifest(home.file("remote.json"));
    EXPECT_EQ(remote.schemaVersion, "harbinode.manifest.v1");
    EXPECT_EQ(remote.tools.size(), ToolCatalog::entries().size());

    run = runToolThroughSSH(config, {"export", "--output", home.file("local.json")}, home.path());
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    run = runToolThroughSSH(config, {"receipt", "--source", home.file("local.json"), "--target",
                                     home.file("remote.json"), "--output", home.file("receipt.json")},
                            home.path());
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    const HandoffReceipt receipt =
        HandoffReceipt::fromJson(JSONFile::readDocument(home.file("receipt.json")), DateForm::iso8601);
    EXPECT_EQ(receipt.targetManifest, remote);
    EXPECT_EQ(receipt.targetHost, remote.host);
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), receipt.ready() ? "ready" : "blocked");

    // A login the server refuses: ssh's own words, status 1, no file.
    run = runToolThroughSSH(config, {"validate", "--host", "nobody-here@worker", "--output", home.file("none.json")},
                            home.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.errorOutput.find("Permission denied"), std::string::npos) << run.errorOutput;
    EXPECT_FALSE(std::filesystem::exists(home.file("none.json")));
}

}  // namespace
}  // namespace harbinode
