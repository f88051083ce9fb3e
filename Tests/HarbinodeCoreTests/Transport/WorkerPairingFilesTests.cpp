// The worker's pairing files: exact bytes and modes, the authorized_keys line and when it is added, and the
// coordinator hellos refused before anything is written.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Transport/PairingFiles.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

namespace fs = std::filesystem;

const std::string kAgent = "/home/ana/Harbinode/tools/local/bin/harbinode-agent";
// Mixes both letter cases, digits, an underscore and a hyphen, so a change to the id on its way
// into relay-pair would show.
const std::string kWorkerPairID = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// One fill byte makes one key: 0x11 is the coordinator's, while 0x22 and 0x12 stand for keys of
// others.
std::string keyLine(std::uint8_t fill) {
    return openSSHPublicKeyLine(ed25519SSHPublicKey(Bytes(32, fill)));
}

// A hello that apply accepts. Tests change one field of it at a time, so a refusal can be traced
// to that field.
PairingHello coordinator(std::string sshPublicKey = keyLine(0x11)) {
    return PairingHello(RelayRole::coordinator, "studio-mac", "Studio", Bytes(32, 1), std::move(sshPublicKey),
                        Bytes(32, 7));
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails, the zeroed struct gives 0, so the comparison with the expected mode fails as well.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Restores the process's umask at the end of a test.
class Umask {
public:
    // umask returns the mask it replaces, so one call both sets the new one and saves the old one.
    // The mask belongs to the whole process, not to a thread.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// True only for invalidRequest. A call that returns, or throws another RemotePaneError, gives
// false, and an exception of another type escapes and fails the test.
bool refused(const std::function<void()>& call) {
    try {
        call();
    } catch (const RemotePaneError& error) {
        return error == RemotePaneError::invalidRequest();
    }
    return false;
}

TEST(WorkerPairingFiles, WritesEveryFileExactlyAndPrivately) {
    const Umask restrictive(0277);  // would leave 0400 files and unusable folders if modes came from it
    ScratchFolder scratch;
    const std::string home = scratch.file("home/ana");
    WorkerPairingFiles(home, kAgent).apply(coordinator(), "build-box", kWorkerPairID, {"swift-build-test", "observe-panes"});

    // The approval key is 32 bytes of 7. Ten groups of three bytes give "BwcH" ten times, and the
    // last two bytes give "Bwc=", which makes 44 characters and a line feed.
    EXPECT_EQ(readWholeFile(home + "/.harbinode/owner-approval.pub"), "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n");
    EXPECT_EQ(readWholeFile(home + "/.harbinode/worker-id"), "build-box\n");
    EXPECT_EQ(readWholeFile(home + "/.harbinode/relay-pair"), kWorkerPairID + "\n");
    EXPECT_EQ(readWholeFile(home + "/.harbinode/allowed-capabilities"), "swift-build-test\nobserve-panes\n");
    EXPECT_EQ(readWholeFile(home + "/.ssh/authorized_keys"),
              "restrict,command=\"" + kAgent + " --forced\" " + keyLine(0x11) + " harbinode-studio-mac\n");
    for (const char* file : {".harbinode/owner-approval.pub", ".harbinode/worker-id", ".harbinode/relay-pair",
                             ".harbinode/allowed-capabilities", ".ssh/authorized_keys"}) {
        // With the mask above, a file created with 0600 would end up as 0600 & ~0277 = 0400, so
        // this mode has to be set apart from creation.
        EXPECT_EQ(modeOf(home + "/" + file), 0600u) << file;
    }
    // The empty string is the home folder itself, which pairing also has to leave at 0700.
    for (const char* folder : {"", "/.harbinode", "/.ssh"}) EXPECT_EQ(modeOf(home + folder), 0700u) << folder;
    // Nothing but the files themselves: no temporary file left behind.
    EXPECT_EQ(folderEntries(home + "/.harbinode"),
              (std::vector<std::string>{"allowed-capabilities", "owner-approval.pub", "relay-pair", "worker-id"}));
    EXPECT_EQ(folderEntries(home + "/.ssh"), std::vector<std::string>{"authorized_keys"});
}

TEST(WorkerPairingFiles, AuthorizedKeysLineAndCapabilityFileForms) {
    // The line is put together without judging the key: "QUJD" is only the three bytes "ABC" in
    // base64. A comment already in the key text stays, and the one made from the Mac id follows
    // it.
    EXPECT_EQ(WorkerPairingFiles::authorizedKeysLine("/home/w/agent", coordinator("ssh-ed25519 QUJD comment")),
              "restrict,command=\"/home/w/agent --forced\" ssh-ed25519 QUJD comment harbinode-studio-mac");
    ScratchFolder scratch;
    WorkerPairingFiles files(scratch.path(), kAgent);
    files.apply(coordinator(), "w", kWorkerPairID, {});
    // An empty list still writes a file with one line feed. The file must exist, because
    // AllowedCapabilities grants the built-in set when it is missing and nothing when it holds no
    // name.
    EXPECT_EQ(readWholeFile(scratch.file(".harbinode/allowed-capabilities")), "\n");
    files.apply(coordinator(), "w", kWorkerPairID, {"observe-panes"});
    EXPECT_EQ(readWholeFile(scratch.file(".harbinode/allowed-capabilities")), "observe-panes\n");
}

TEST(WorkerPairingFiles, ExistingFoldersKeepTheirModes) {
    ScratchFolder scratch;
    // Made before pairing and opened to 0755, so that pairing finds a folder it did not create.
    fs::create_directories(scratch.file(".ssh"));
    ::chmod(scratch.file(".ssh").c_str(), 0755);
    WorkerPairingFiles(scratch.path(), kAgent).apply(coordinator(), "w", kWorkerPairID, {});
    // Only a folder that pairing creates gets 0700; one that was there keeps the mode its owner
    // chose.
    EXPECT_EQ(modeOf(scratch.file(".ssh")), 0755u);
    EXPECT_EQ(modeOf(scratch.file(".harbinode")), 0700u);
}

TEST(WorkerPairingFiles, TheLineIsAddedUnlessALineAlreadyGrantsTheKey) {
    const std::string key = keyLine(0x11);
    // Cuts off the type and its blank, leaving the bare base64 for the rows that join it with a
    // tab or with another type.
    const std::string blob = key.substr(std::string("ssh-ed25519 ").size());
    const std::string line = WorkerPairingFiles::authorizedKeysLine(kAgent, coordinator());
    struct Case {
        const char* name;
        // Empty means that the file does not exist, which is not the same as an empty file.
        std::optional<std::string> existing;
        bool added;
    };
    // A key counts as granted when its type and blob are the key fields of a line that is no
    // comment, whatever options, blanks or comment surround them. Quoted options have to be
    // skipped as a whole, including blanks and escaped quotes: in command="echo KEY" OTHER the
    // line grants OTHER, not KEY. The same blob under ssh-rsa is no match either.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, true},
        {"empty file", "", true},
        {"last line without line feed", keyLine(0x22) + " other", true},
        {"last line with line feed", keyLine(0x22) + " other\n", true},
        {"bytes that are not UTF-8", "# caf\xE9\n" + keyLine(0x22) + "\n", true},
        {"the key bare", "\n" + key + "\n", false},
        {"the key with a comment", key + " laptop\n", false},
        {"the line pairing wrote", line + "\n", false},
        {"the key after other options", "no-pty,from=\"10.0.0.1\" " + key + " old\n", false},
        {"the key after quoted options with blanks",
         "command=\"/old agent --forced \\\"x y\\\"\",restrict " + key + " harbinode-studio-mac\n", false},
        {"the key after leading blanks and tabs", "  \tssh-ed25519\t" + blob + "\r\n", false},
        {"the key text inside another key's comment", keyLine(0x22) + " copied " + key + "\n", true},
        {"the key text in a comment line", "# " + key + "\n", true},
        {"the key text inside an option", "command=\"echo " + key + "\" " + keyLine(0x22) + "\n", true},
        {"the blob under another key type", "ssh-rsa " + blob + "\n", true},
        {"another key", keyLine(0x12) + "\n", true},
    };
    for (const auto& c : cases) {
        ScratchFolder scratch;
        const std::string path = scratch.file(".ssh/authorized_keys");
        if (c.existing) writeWholeFile(path, *c.existing);
        WorkerPairingFiles(scratch.path(), kAgent).apply(coordinator(), "w", kWorkerPairID, {});
        std::string expected = c.existing.value_or("");
        if (c.added) {
            // Without this line feed the new entry would run on into the comment of the last line
            // and grant nothing. For "KEY other" the file becomes "KEY other", a line feed, the
            // new line and a line feed.
            if (!expected.empty() && expected.back() != '\n') expected += '\n';
            expected += line + "\n";
        }
        // The whole file is compared, so the old content has to survive byte for byte, including
        // the CRLF ending and the byte that is not UTF-8.
        EXPECT_EQ(readWholeFile(path), expected) << c.name;
    }
}

TEST(WorkerPairingFiles, AnAuthorizedKeysThatIsNoFileFailsAtOnceAndStaysAsItWas) {
    // Each kind breaks a plain read in its own way: opening a FIFO for reading waits for a writer,
    // /dev/zero never ends, and a folder has no content to read.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> kinds = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        ScratchFolder scratch;
        const std::string path = scratch.file(".ssh/authorized_keys");
        fs::create_directories(scratch.file(".ssh"));
        make(path);
        // Looks at the link itself and not at /dev/zero, so a link replaced by a regular file
        // would be noticed.
        const fs::file_status before = fs::symlink_status(path);
        const auto started = std::chrono::steady_clock::now();
        // This is a FileError and not the invalidRequest of a bad hello, since the fault lies in
        // the file system and the hello is fine.
        EXPECT_THROW(WorkerPairingFiles(scratch.path(), kAgent).apply(coordinator(), "w", kWorkerPairID, {}), FileError);
        // A read that waits on the FIFO or works through a stretch of /dev/zero first would exceed
        // this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    }
}

TEST(WorkerPairingFiles, PairingAgainAddsNoSecondLine) {
    ScratchFolder scratch;
    WorkerPairingFiles files(scratch.path(), kAgent);
    files.apply(coordinator(), "w", kWorkerPairID, {"observe-panes"});
    const std::string first = readWholeFile(scratch.file(".ssh/authorized_keys"));
    files.apply(coordinator(), "w2", kWorkerPairID, {"swift-build-test"});
    // The line is made of the agent path, the key and the Mac id. None of them changed, so a new
    // worker id and new capabilities leave this file alone while the files below are replaced.
    EXPECT_EQ(readWholeFile(scratch.file(".ssh/authorized_keys")), first);
    EXPECT_EQ(readWholeFile(scratch.file(".harbinode/worker-id")), "w2\n");
    EXPECT_EQ(readWholeFile(scratch.file(".harbinode/allowed-capabilities")), "swift-build-test\n");
}

TEST(WorkerPairingFiles, UnusableCoordinatorHellosWriteNothing) {
    struct Case {
        const char* name;
        PairingHello hello;
        // Rows that give only a hello use this valid list, so their refusal comes from the hello.
        std::vector<std::string> capabilities = {"x"};
    };
    const auto withApproval = [](std::optional<Bytes> key) {
        PairingHello hello = coordinator();
        hello.approvalPublicKey = std::move(key);
        return hello;
    };
    const auto withMacID = [](std::string id) {
        PairingHello hello = coordinator();
        hello.macID = std::move(id);
        return hello;
    };
    const auto withNames = [](std::string displayName, std::optional<std::string> username) {
        PairingHello hello = coordinator();
        hello.displayName = std::move(displayName);
        hello.username = std::move(username);
        return hello;
    };
    Bytes rsaBlob;
    // The explicit length of 16 keeps the zero bytes; without it the string would end before its
    // first character. The blob is a length of 7, "ssh-rsa", a length of 1 and one byte: 4 + 7 + 4
    // + 1 = 16. Its fields are well formed, so only the key type is wrong.
    for (char c : std::string("\0\0\0\x07ssh-rsa\0\0\0\x01\x03", 16)) rsaBlob.push_back(static_cast<std::uint8_t>(c));
    // The key line has to be exactly the type, one blank and a blob that decodes to a key of that
    // type. The row that is cut short keeps 40 characters: 12 for "ssh-ed25519 " and 28 of base64,
    // which decode without error to 21 bytes, fewer than the 51 of a whole blob.
    const std::vector<Case> cases = {
        {"no approval key", withApproval(std::nullopt)},
        {"31-byte approval key", withApproval(Bytes(31, 7))},
        {"33-byte approval key", withApproval(Bytes(33, 7))},
        {"line feed in the key line", coordinator(keyLine(0x11) + "\nssh-ed25519 AAAA")},
        {"carriage return in the key line", coordinator(keyLine(0x11) + "\r")},
        {"line feed in the Mac id", withMacID("studio\nmac")},
        {"empty key line", coordinator("")},
        {"key type alone", coordinator("ssh-ed25519")},
        {"key type and a blank", coordinator("ssh-ed25519 ")},
        {"blob that is not base64", coordinator("ssh-ed25519 not-base64!")},
        {"blob cut short", coordinator(keyLine(0x11).substr(0, 40))},
        {"another key type", coordinator("ssh-rsa " + base64Encode(rsaBlob))},
        {"ed25519 type over another blob", coordinator("ssh-ed25519 " + base64Encode(rsaBlob))},
        {"options in front of the key", coordinator("restrict " + keyLine(0x11))},
        {"two blanks after the type", coordinator("ssh-ed25519  " + keyLine(0x11).substr(12))},
        // The Mac id goes into the key line's comment, the names onto screens.
        {"NUL in the Mac id", withMacID(std::string("studio\0mac", 10))},
        {"an option after the Mac id", withMacID("studio\x1b\" ,command=\"/bin/sh")},
        {"U+2028 in the Mac id", withMacID("studio\u2028mac")},
        {"ESC in the display name", withNames("Studio\x1b[2J", std::nullopt)},
        {"U+202E in the display name", withNames("Studio \u202Eoidar", std::nullopt)},
        {"a user name with ESC", withNames("Studio", "ana\x1b")},
        // One capability per line of allowed-capabilities.
        {"a capability holding a second one", coordinator(), {"observe-panes\nswift-build-test"}},
        {"an empty capability", coordinator(), {"observe-panes", ""}},
        {"a capability with a blank", coordinator(), {"a b"}},
        {"a capability with a no-break space", coordinator(), {"a\u00A0b"}},
        {"a capability with U+202E", coordinator(), {"observe-panes\u202E"}},
    };
    for (const auto& c : cases) {
        ScratchFolder scratch;
        writeWholeFile(scratch.file("keep"), "");
        fs::create_directories(scratch.file(".ssh"));
        // Another key's line is already there, so a refused pairing that rewrote or extended the
        // file would be seen.
        writeWholeFile(scratch.file(".ssh/authorized_keys"), keyLine(0x22) + " mine\n");
        EXPECT_TRUE(refused([&] { WorkerPairingFiles(scratch.path(), kAgent).apply(c.hello, "w", kWorkerPairID, c.capabilities); }))
            << c.name;
        // The folders exist; no file was written and authorized_keys is untouched.
        EXPECT_TRUE(folderEntries(scratch.file(".harbinode")).empty()) << c.name;
        // Also catches a temporary file left beside authorized_keys.
        EXPECT_EQ(folderEntries(scratch.file(".ssh")), std::vector<std::string>{"authorized_keys"}) << c.name;
        EXPECT_EQ(readWholeFile(scratch.file(".ssh/authorized_keys")), keyLine(0x22) + " mine\n") << c.name;
    }
}

}  // namespace
}  // namespace harbinode
