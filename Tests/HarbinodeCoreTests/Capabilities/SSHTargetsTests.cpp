// SSH targets, the host-key pin and the client key file.
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"

#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Capabilities/CapabilityRequestIdempotencyGate.hpp"
#include "HarbinodeCore/Capabilities/RemoteCapabilityModels.hpp"
#include "HarbinodeCore/Inbox/StandingRule.hpp"
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;

const std::string kProgram = "/Applications/Harbinode.app/Contents/MacOS/harbinode-agent";

// Turns make's exception into a yes or no so that the rule table can compare it with a flag. A
// refusal of another kind adds a test failure, and an exception of another type is not caught here
// and fails the test.
bool targetAccepted(const std::string& host, int port, const std::string& user, const std::string& program,
                    const std::string& approved) {
    try {
        SSHTarget::make(host, port, user, program, approved);
        return true;
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
        return false;
    }
}

// Every error of the transport, the link, the keyring and the core's other records says what happened in words of
// its own, and where the thrower knows the value at fault, names it; none is the generic "The operation couldn't
// be completed".
TEST(ErrorTexts, EachCaseSaysWhatHappened) {
    using Kind = SSHCapabilityTransportError::Kind;
    using StoreError = ApprovalKeychainStore::StoreError;
    // Returns the refusal's text. Port 22 and the user "ana" are valid, so only the host or the
    // program can be at fault; if nothing is thrown, "accepted" comes back and fails the text
    // comparison.
    auto targetRefusal = [](const std::string& host, const std::string& program, const std::string& approved) {
        try {
            SSHTarget::make(host, 22, "ana", program, approved);
        } catch (const SSHCapabilityTransportError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidTarget);
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    const std::string agent = "/home/ana/bin/harbinode-agent";
    // Each pair holds the text produced and the text expected. In the first targetRefusal row
    // program and approved path agree, so the host is what gets named; in the second the host is
    // valid and the two paths differ.
    const std::pair<std::string, std::string> cases[] = {
        {SSHCapabilityTransportError(Kind::invalidTarget).what(),
         "The SSH target is not valid: it takes a host name, a user name, a port from 1 to 65535 and the absolute path "
         "of harbinode-agent on the worker."},
        {SSHCapabilityTransportError(Kind::payloadTooLarge).what(),
         "The message is larger than an SSH capability frame or reply may carry."},
        {SSHCapabilityTransportError(Kind::malformedFrame).what(),
         "The bytes are not one SSH capability frame (a 4-byte length and exactly that many bytes)."},
        {SSHCapabilityTransportError(Kind::untrustedHost).what(),
         "The worker presented an SSH host key other than the one pinned at pairing; if its SSH server's key changed, "
         "pair it again. Nothing was sent."},
        {SSHCapabilityTransportError(Kind::mismatchedTarget).what(),
         "The request is addressed to another worker than this one, so it was not run."},
        {SSHCapabilityTransportError(Kind::timedOut).what(), "The worker did not answer in time."},
        {targetRefusal("-oProxyCommand=x", agent, agent),
         "\u201C-oProxyCommand=x\u201D is not an SSH host name (letters, digits, \".\" and \"-\", starting with a letter "
         "or digit)."},
        {targetRefusal("build-box", agent, "/usr/local/bin/harbinode-agent"),
         "The worker program \u201C/home/ana/bin/harbinode-agent\u201D is not the approved one, "
         "\u201C/usr/local/bin/harbinode-agent\u201D."},
        {StoreError::keychain(-25300).what(),
         "The keyring did not read or store the owner's approval key (status -25300): check that the keyring is "
         "unlocked."},
        {StoreError::unavailable().what(),
         "No keyring answers here (no Secret Service on the session bus), so the owner's approval key cannot be read "
         "from it or kept in it."},
        {StoreError::invalidKey().what(),
         "The keyring item for the owner's approval key does not hold a 32-byte Ed25519 private key."},
        {LinkError::invalidInput().what(), "A pairing code, pair id or relay host is not valid."},
        {CapabilityRequestIdempotencyKeyError().what(),
         "An idempotency key is 1 to 128 letters, digits, \".\", \"_\" and \"-\", starts with a letter or digit and "
         "holds no \"..\"."},
        {RemoteCapabilityModelError(RemoteCapabilityModelError::Kind::duplicateCapability).what(),
         "The remote capability is registered already."},
        {StandingRuleError(StandingRuleError::Kind::invalidLimit).what(), "A standing rule allows 1 to 50 runs a day."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text, expected);
        // The search stops before the apostrophe, so it matches "couldn't" with a straight or a
        // curly one.
        EXPECT_EQ(text.find("couldn"), std::string::npos) << text;
    }
    // Values still compare by case alone, whatever their texts.
    EXPECT_EQ(SSHCapabilityTransportError(Kind::timedOut), SSHCapabilityTransportError(Kind::timedOut, "other words"));
}

TEST(SSHTargetTest, ValidationRules) {
    struct Case {
        // Printed on failure, since the row's values alone would not tell which rule was being
        // tried.
        const char* label;
        std::string host;
        int port;
        std::string user;
        std::string program;
        std::string approved;
        bool accepted;
    };
    // A refused row breaks one rule and keeps the rest valid. Rows about the form of the path
    // therefore pass the same text as program and approved, so that the refusal cannot come from a
    // mismatch. Limits are tried on both sides where they matter: port 65535 passes and 65536
    // fails, 253 host characters pass and 254 fail. The folder "..." passes because only the whole
    // parts "." and ".." are refused.
    const std::vector<Case> cases = {
        {"loopback relay port", "127.0.0.1", 49152, "me", kProgram, kProgram, true},
        {"port 0", "host", 0, "me", kProgram, kProgram, false},
        {"port 65535", "host", 65535, "me", kProgram, kProgram, true},
        {"port 65536", "host", 65536, "me", kProgram, kProgram, false},
        {"underscore host", "my_host", 22, "me", kProgram, kProgram, false},
        {"253-character host", std::string(253, 'a'), 22, "me", kProgram, kProgram, true},
        {"254-character host", std::string(254, 'a'), 22, "me", kProgram, kProgram, false},
        {"host starting with -", "-oProxyCommand=x", 22, "me", kProgram, kProgram, false},
        {"user with @", "host", 22, "me@x", kProgram, kProgram, false},
        {"user starting with -", "host", 22, "-me", kProgram, kProgram, false},
        {"65-character user", "host", 22, std::string(65, 'u'), kProgram, kProgram, false},
        {"dot folder", "host", 22, "me", "/a/./harbinode-agent", "/a/./harbinode-agent", false},
        {"dot-dot folder", "host", 22, "me", "/a/../harbinode-agent", "/a/../harbinode-agent", false},
        {"three-dot folder", "host", 22, "me", "/a/.../harbinode-agent", "/a/.../harbinode-agent", true},
        {"differs from approved", "host", 22, "me", "/a/harbinode-agent", "/b/harbinode-agent", false},
        {"relative program", "host", 22, "me", "harbinode-agent", "harbinode-agent", false},
        {"name only begins right", "host", 22, "me", "/a/harbinode-agent2", "/a/harbinode-agent2", false},
        {"space in folder", "host", 22, "me", "/a b/harbinode-agent", "/a b/harbinode-agent", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetAccepted(c.host, c.port, c.user, c.program, c.approved), c.accepted) << c.label;
    }
}

TEST(SSHTargetTest, JsonRoundTrip) {
    auto target = SSHTarget::make("worker.local", 22, "me", kProgram, kProgram);
    Json json = target.toJson();
    // The expected text fixes the key order and keeps the slashes of the program path unescaped.
    EXPECT_EQ(writeJson(json, JsonWriteOptions{false, true, false}),
              R"({"host":"worker.local","port":22,"username":"me","workerProgram":")" + kProgram + "\"}");
    // fromJson is given no approved program to compare with, so that comparison belongs to make.
    EXPECT_EQ(SSHTarget::fromJson(json), target);
}

TEST(SSHHostKeyPinTest, AcceptsOnlyThePinnedKey) {
    // Keys built from fixed bytes, 32 ones and 32 twos, are the same on every run and differ from
    // each other.
    auto key = ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(Bytes(32, 1)).publicKey());
    auto other = ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(Bytes(32, 2)).publicKey());
    std::string line = openSSHPublicKeyLine(key);
    // The text after the key is a comment in OpenSSH's format, and the pin must match without it.
    auto pin = SSHHostKeyPin::make(line + " host@example");
    EXPECT_TRUE(pin.accepts(key));
    EXPECT_FALSE(pin.accepts(other));
    // The key bytes are the pinned ones and only the type name differs, so accepts has to compare
    // both.
    EXPECT_FALSE(pin.accepts(SSHPublicKey{"ssh-rsa", key.blob}));
}

TEST(SSHHostKeyPinTest, MalformedLinesFailWithTheParserError) {
    auto key = ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(Bytes(32, 1)).publicKey());
    // "ssh-ed25519 " is 12 characters long, so this leaves the Base64 part alone.
    std::string encoded = openSSHPublicKeyLine(key).substr(12);
    Bytes shortBlob = key.blob;
    shortBlob.pop_back();
    // Each line has one defect: nothing at all, no key, a trailing newline, a type name that
    // disagrees with the one inside the blob, bad Base64, a blob one byte short, or a leading
    // space. The short blob is still valid Base64, so it is the decoded contents that must be
    // found wrong.
    for (std::string line : std::vector<std::string>{"", "ssh-ed25519", "ssh-ed25519 " + encoded + "\n", "ssh-rsa " + encoded,
                             "ssh-ed25519 not-base64!", "ssh-ed25519 " + base64Encode(shortBlob),
                             " ssh-ed25519 " + encoded}) {
        EXPECT_THROW(SSHHostKeyPin::make(line), SSHKeyFormatError) << line;
    }
}

// Gives each test its own scratch folder and a key path inside it whose parent folders do not
// exist yet. scratch must stay declared before path, because members are initialised in that order
// and path is computed from it.
class IdentityStoreTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::string path = scratch.file("data/keys/dev-ssh.key");
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and keeps the permissions with setuid, setgid and sticky.
mode_t entryModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST_F(IdentityStoreTest, CreatesAPrivateKeyFileOnceAndReusesIt) {
    SSHDevelopmentIdentityStore store(path);
    auto key = store.privateKey();
    EXPECT_EQ(entryModeOf(scratch.file("data/keys")), 0700u);
    EXPECT_EQ(entryModeOf(path), 0600u);
    EXPECT_EQ(readWholeFile(path).size(), 32u);
    // The second call must read the stored file; generating again would give another key and lock
    // out whoever holds the first public key.
    EXPECT_EQ(store.privateKey().rawRepresentation(), key.rawRepresentation());
    std::string line = store.openSSHPublicKey();
    // The blob holds a 4-byte length, the 11-byte type name, another 4-byte length and the 32-byte
    // key: 51 bytes, or 68 Base64 characters. With the 12-character prefix that makes 80.
    EXPECT_EQ(line.size(), 80u);
    EXPECT_EQ(line.rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(parseOpenSSHPublicKey(line), ed25519SSHPublicKey(key.publicKey()));
}

// The mode must be exactly 0600. A refusal may neither repair the mode nor replace the key, which
// is why the test checks that 0644 is still there and, once 0600 is restored, that the same key
// comes back.
TEST_F(IdentityStoreTest, RefusesAnyFileThatIsNotPrivateAndLeavesItAlone) {
    SSHDevelopmentIdentityStore store(path);
    auto key = store.privateKey();
    ::chmod(path.c_str(), 0644);
    try {
        store.privateKey();
        FAIL() << "a 0644 key file was used";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
    }
    EXPECT_EQ(entryModeOf(path), 0644u);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(store.privateKey().rawRepresentation(), key.rawRepresentation());

    // 0400 is stricter than 0600 and is refused all the same, so the check is for equality and not
    // for an upper limit.
    for (mode_t mode : {mode_t(0400), mode_t(0700), mode_t(0640)}) {
        ::chmod(path.c_str(), mode);
        EXPECT_THROW(store.privateKey(), SSHCapabilityTransportError) << std::oct << mode;
    }
    ::chmod(path.c_str(), 0600);

    // A link to a valid key file, and a dangling link, are refused (never followed, never replaced).
    std::string linkPath = scratch.file("data/keys/link.key");
    std::filesystem::create_symlink(path, linkPath);
    EXPECT_THROW(SSHDevelopmentIdentityStore(linkPath).privateKey(), SSHCapabilityTransportError);
    std::string dangling = scratch.file("data/keys/dangling.key");
    std::filesystem::create_symlink(scratch.file("nowhere"), dangling);
    EXPECT_THROW(SSHDevelopmentIdentityStore(dangling).privateKey(), SSHCapabilityTransportError);
    // Creating the key through the dangling link would have made this target appear.
    EXPECT_FALSE(std::filesystem::exists(scratch.file("nowhere")));

    // A folder in the key's place is refused with the same error type, and not treated as a
    // missing file.
    std::string folder = scratch.file("data/keys/folder.key");
    std::filesystem::create_directories(folder);
    EXPECT_THROW(SSHDevelopmentIdentityStore(folder).privateKey(), SSHCapabilityTransportError);
}

// 31 and 33 are the lengths on either side of the required 32. The error is CryptoError and not
// the transport error used for a bad mode or file type, so callers can tell a damaged key from a
// file that was refused unread.
TEST_F(IdentityStoreTest, WrongLengthIsTheKeyConstructionError) {
    for (std::size_t length : {std::size_t(31), std::size_t(33)}) {
        std::string file = scratch.file("key-" + std::to_string(length));
        writeSecretFile(file, std::string(length, 'k'), false);
        EXPECT_THROW(SSHDevelopmentIdentityStore(file).privateKey(), CryptoError) << length;
    }
}

TEST_F(IdentityStoreTest, ARestrictiveUmaskStillGivesExactlyPrivateModes) {
    // Under this umask a file asked for as 0600 would come out as 0400, which the store refuses on
    // its next read, and a folder asked for as 0700 would come out as 0500, where an ordinary user
    // cannot create files. The store therefore has to set the modes itself. The umask belongs to
    // the whole process, so the old one is put back before the checks.
    mode_t previous = ::umask(0277);
    SSHDevelopmentIdentityStore store(path);
    store.privateKey();
    ::umask(previous);
    EXPECT_EQ(entryModeOf(path), 0600u);
    // This second call reads the file back under the normal umask, proving that what was written
    // can be used again.
    EXPECT_EQ(store.privateKey().rawRepresentation().size(), 32u);
}

}  // namespace
}  // namespace harbinode
