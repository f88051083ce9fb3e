// The coordinator's pairing files: the pinned host key and the registered node, the worker hellos refused with
// nothing written, and a re-pair that replaces both.
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Transport/PairingFiles.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "Support/Fakes/ManualClock.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harbinode {
namespace {

using testing::folderEntries;
using testing::ManualClock;
using testing::readWholeFile;
using testing::ScratchFolder;

namespace fs = std::filesystem;

// The two pair ids are 43 characters long (26 + 10 + 4 + 3), made of letters, digits, "_" and "-".
// They differ from each other, so relayPairID shows which pairing wrote a record.
const std::string kPairID = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
const std::string kOtherPairID = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij0123_-9";
const std::string kAgent = "/home/ana/Harbinode/tools/local/bin/harbinode-agent";

// Turns 32 equal bytes into a public key line, so the same fill byte gives the same key and
// another fill byte gives another key. No private key belongs to it, as nothing here opens an SSH
// connection.
std::string hostKey(std::uint8_t fill) { return openSSHPublicKeyLine(ed25519SSHPublicKey(Bytes(32, fill))); }

// The defaults form a hello that apply accepts, so a test passes just the argument it is about.
// The agent path stays kAgent, under /home/ana, for another user name too.
PairingHello worker(std::optional<std::string> username = "ana", std::string macID = "build-box",
                    std::string key = hostKey(0x33)) {
    return PairingHello(RelayRole::worker, std::move(macID), "Build Box", Bytes(32, 2), std::move(key), std::nullopt,
                        std::move(username), kAgent);
}

TEST(CoordinatorPairingFiles, PinsTheHostKeyAndRegistersTheWorkerBehindTheRelay) {
    ScratchFolder scratch;
    // The test creates no folder at this path itself, so apply has to manage without one.
    const std::string directory = scratch.file("coordinator/.harbinode");
    auto clock = std::make_shared<ManualClock>(800000123.0);
    // The capabilities go in here in one order and are compared below in the other, so their order
    // carries no meaning.
    const Node node =
        CoordinatorPairingFiles(directory, clock).apply(worker(), kPairID, {"swift-build-test", "observe-panes"});

    EXPECT_EQ(node.id(), "build-box");
    EXPECT_EQ(node.displayName(), "Build Box");
    // The host part is the Mac id with ".relay" added, not an address the worker gave.
    EXPECT_EQ(node.endpoint(), "ana@build-box.relay");
    EXPECT_EQ(node.role(), WorkRole::builder);
    EXPECT_EQ(node.capabilities(), (TextSet{"observe-panes", "swift-build-test"}));
    EXPECT_EQ(node.status(), NodeStatus::reachable);
    // The manual clock stands still, so lastSeen can be compared exactly.
    EXPECT_EQ(node.lastSeen(), 800000123.0);
    EXPECT_EQ(node.relayPairID(), kPairID);
    EXPECT_EQ(node.workerProgram(), kAgent);

    // The key line in the hello has no line feed; the stored file ends with one.
    EXPECT_EQ(readWholeFile(directory + "/build-box-host.pub"), hostKey(0x33) + "\n");
    // A second registry object reads the file again, so the comparison below is with what reached
    // the disk and not with the value apply returned.
    const auto stored = PersistentNodeRegistry(directory + "/targets.json").allNodes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], node);
    // Listing the whole folder also catches a temporary file left behind by the writes.
    EXPECT_EQ(folderEntries(directory), (std::vector<std::string>{"build-box-host.pub", "targets.json"}));

    // A hello without an agent path registers a node without one.
    PairingHello withoutAgent = worker("ana", "mini");
    withoutAgent.agentPath.reset();
    EXPECT_EQ(CoordinatorPairingFiles(directory, clock).apply(withoutAgent, kPairID, {}).workerProgram(), std::nullopt);
}

TEST(CoordinatorPairingFiles, WorkerHellosRefusedWithNothingWritten) {
    struct Case {
        const char* name;
        PairingHello hello;
        // Cases that give no capabilities get a valid one, so their refusal must come from the
        // hello.
        std::vector<std::string> capabilities = {"swift-build-test"};
    };
    // worker() has no parameter for the display name, so this changes it on an otherwise accepted
    // hello.
    const auto named = [](std::string displayName) {
        PairingHello hello = worker();
        hello.displayName = std::move(displayName);
        return hello;
    };
    // Each case departs from an accepted pairing in one respect, so that is what gets it refused.
    // The strings with NUL are built with a length, 4 for the user name and 9 for the display
    // name: from the bare literal the string would end before the NUL and be a valid "ana" or
    // "Build".
    const std::vector<Case> cases = {
        {"no user name", worker(std::nullopt)},
        {"empty user name", worker("")},
        {"user name of 65 characters", worker(std::string(65, 'a'))},
        {"user name with a blank", worker("ana b")},
        {"user name with a slash", worker("../ana")},
        {"user name with a line feed", worker("ana\n")},
        {"upper-case Mac id", worker("ana", "Build-box")},
        {"Mac id of 41 characters", worker("ana", std::string(41, 'b'))},
        {"Mac id with an underscore", worker("ana", "build_box")},
        {"Mac id with a slash", worker("ana", "../targets")},
        {"empty Mac id", worker("ana", "")},
        {"empty key", worker("ana", "build-box", "")},
        {"key of another type", worker("ana", "build-box", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7")},
        {"key type alone", worker("ana", "build-box", "ssh-ed25519")},
        {"key that does not parse", worker("ana", "build-box", "ssh-ed25519 AAAA")},
        {"key with a line feed", worker("ana", "build-box", hostKey(0x33).substr(0, 20) + "\n" + hostKey(0x33).substr(20))},
        {"user name with NUL", worker(std::string("ana\0", 4))},
        {"display name with NUL", named(std::string("Build\0Box", 9))},
        {"display name with ESC", named("Build Box\x1b]0;owned\x07")},
        {"display name with U+2028", named("Build\u2028Box")},
        {"display name with U+202E", named("Build \u202Exob")},
        {"a capability holding a second one", worker(), {"observe-panes\nswift-build-test"}},
        {"an empty capability", worker(), {""}},
        {"a capability with a blank", worker(), {"observe-panes", "root shell"}},
        {"a capability with U+2066", worker(), {"\u2066observe-panes"}},
    };
    ScratchFolder scratch;
    const std::string directory = scratch.file(".harbinode");
    CoordinatorPairingFiles files(directory, std::make_shared<ManualClock>());
    // One accepted pairing comes first, so there is a registry to compare with. It uses the Mac id
    // "mini", so a file written for "build-box" would stand out.
    files.apply(worker("ana", "mini", hostKey(0x44)), kPairID, {"observe-panes"});
    const std::string registry = readWholeFile(directory + "/targets.json");
    for (const auto& c : cases) {
        try {
            // The pair id differs from the stored one, so a record changed in spite of the refusal
            // would not match the saved text.
            files.apply(c.hello, kOtherPairID, c.capabilities);
            // ADD_FAILURE does not leave the loop, so the file checks below and the remaining
            // cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const RemotePaneError& error) {
            EXPECT_EQ(error, RemotePaneError::invalidRequest()) << c.name;
        }
        EXPECT_EQ(readWholeFile(directory + "/targets.json"), registry) << c.name;
        // A host key written before the checks were through would show here as a third entry, even
        // with the registry unchanged.
        EXPECT_EQ(folderEntries(directory), (std::vector<std::string>{"mini-host.pub", "targets.json"})) << c.name;
    }
    // Nothing at all, not even the folder, for a refused first pairing.
    EXPECT_THROW(CoordinatorPairingFiles(scratch.file("fresh"), std::make_shared<ManualClock>()).apply(worker(std::nullopt), kPairID, {}), RemotePaneError);
    EXPECT_FALSE(fs::exists(scratch.file("fresh")));

    // The limits themselves pass; a comment after the key is fine.
    EXPECT_NO_THROW(files.apply(worker(std::string(64, 'a'), std::string(40, 'b'), hostKey(0x55) + " host"), kPairID, {}));
    // Covers the characters the refused cases leave open: upper case, ".", "_" and "-" in a user
    // name, and a Mac id that begins with a digit.
    EXPECT_NO_THROW(files.apply(worker("A.n_a-9", "0-9-a"), kPairID, {}));
}

// A registry that does not decode is set aside before the worker is registered in a new one, and the caller
// learns where it went.
TEST(CoordinatorPairingFiles, AnUnreadableRegistryIsSetAsideAndTold) {
    ScratchFolder scratch;
    testing::writeWholeFile(scratch.file("targets.json"), "not json");
    // apply fills this when it sets a registry aside. The second call below passes the same
    // variable, still filled, so the last check shows that apply also clears it.
    std::optional<StoredFileProblem> problem;
    const Node node = CoordinatorPairingFiles(scratch.path(), std::make_shared<ManualClock>(800000000.0))
                          .apply(worker(), kPairID, {"observe-panes"}, &problem);
    ASSERT_TRUE(problem && problem->setAsidePath);
    // The old bytes are kept as they were under the new path, so nothing of the unreadable
    // registry is lost.
    EXPECT_EQ(readWholeFile(*problem->setAsidePath), "not json");
    EXPECT_EQ(PersistentNodeRegistry(scratch.file("targets.json")).allNodes(), std::vector<Node>{node});

    // A registry that loads tells nothing.
    CoordinatorPairingFiles(scratch.path(), std::make_shared<ManualClock>(800000000.0))
        .apply(worker("ana", "mini"), kPairID, {}, &problem);
    EXPECT_EQ(problem, std::nullopt);
}

TEST(CoordinatorPairingFiles, PairingAgainReplacesTheNodeAndThePinnedKey) {
    ScratchFolder scratch;
    auto clock = std::make_shared<ManualClock>(800000000.0);
    CoordinatorPairingFiles files(scratch.path(), clock);
    // This second worker is here to show that pairing "build-box" again changes the record with
    // that Mac id and leaves others alone.
    files.apply(worker("ana", "mini", hostKey(0x44)), kPairID, {"observe-panes"});
    files.apply(worker(), kPairID, {"observe-panes"});
    // Moves the time from 800000000 to 800000060, so the new lastSeen can be told from that of the
    // first pairing.
    clock->advance(std::chrono::seconds(60));

    const Node again = files.apply(worker("bob", "build-box", hostKey(0x66)), kOtherPairID, {"swift-build-test"});
    EXPECT_EQ(readWholeFile(scratch.file("build-box-host.pub")), hostKey(0x66) + "\n");
    const auto stored = PersistentNodeRegistry(scratch.file("targets.json")).allNodes();
    // Three pairings leave two records, because the third has the Mac id of the second.
    ASSERT_EQ(stored.size(), 2u);
    // The test does not rely on the order of the records and picks the one it needs by id.
    const Node& replaced = stored[0].id() == "build-box" ? stored[0] : stored[1];
    EXPECT_EQ(replaced, again);
    EXPECT_EQ(replaced.endpoint(), "bob@build-box.relay");
    EXPECT_EQ(replaced.relayPairID(), kOtherPairID);
    EXPECT_EQ(replaced.capabilities(), TextSet{"swift-build-test"});
    EXPECT_EQ(replaced.lastSeen(), 800000060.0);
    // The other worker is untouched.
    EXPECT_EQ(readWholeFile(scratch.file("mini-host.pub")), hostKey(0x44) + "\n");
}

}  // namespace
}  // namespace harbinode
