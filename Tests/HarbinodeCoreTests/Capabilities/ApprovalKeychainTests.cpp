/*
 * Exercises the approval signing key in its two homes, a key file and a secret store, and the
 * lookup of a worker's pinned public key from an environment value or a file. The store tests run
 * ApprovalKeychainStore over a ScriptedSecretStore, which passes calls to an in-memory store
 * unless a test forces the answer, and counts adds and updates. Expected keys come from the signer
 * itself or from fill bytes, so comparing bytes shows which source answered. Throughout, a stored
 * key that turns out to be unusable must produce an error and stay as it was, not be replaced by a
 * new one.
 */
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/BoundedFifo.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::modeOf;
using testing::BoundedFifo;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;
using StoreError = ApprovalKeychainStore::StoreError;

const std::string kService = "com.quarn.harbinode.approval";

// An in-memory store whose next answers can be forced, to reach the statuses a real service rarely gives.
class ScriptedSecretStore : public SecretStore {
public:
    // Tests seed and read this directly, which goes round the counters and the forced answers.
    InMemorySecretStore items;
    // While set, this answer is given to each find and items is not consulted; reset() lets
    // lookups through again. The two fields below work the same way for add and update.
    std::optional<SecretLookup> findAnswer;
    std::optional<SecretStatus> addAnswer;
    std::optional<SecretStatus> updateAnswer;
    // Counts attempts, not successes: it goes up before a forced answer is considered, so a
    // refused add is counted too.
    int adds = 0;
    int updates = 0;

    SecretLookup find(const std::string& s, const std::string& a) override {
        return findAnswer ? *findAnswer : items.find(s, a);
    }
    SecretStatus add(const std::string& s, const std::string& a, const Bytes& d) override {
        ++adds;
        return addAnswer ? *addAnswer : items.add(s, a, d);
    }
    SecretStatus update(const std::string& s, const std::string& a, const Bytes& d) override {
        ++updates;
        return updateAnswer ? *updateAnswer : items.update(s, a, d);
    }
    SecretStatus remove(const std::string& s, const std::string& a) override { return items.remove(s, a); }
};

// Returns the error by value so that callers can compare it whole, code included, with ==. Other
// exception types are not caught here and fail the test on their own. When nothing is thrown, a
// failure is recorded first, so the filler return value cannot make a test that expects
// unavailable() pass.
template <typename F>
StoreError storeErrorOf(F f) {
    try {
        f();
    } catch (const StoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no StoreError thrown";
    return StoreError::unavailable();
}

// --- Key files ----------------------------------------------------------------------------------

TEST(FileApprovalIdentityStore, CreatesAPrivate32ByteFileAndReturnsTheSameKeyNextTime) {
    ScratchFolder folder;
    // Neither parent folder exists yet, so signer() has to create both before it can write the
    // key.
    const std::string path = folder.file("missing/folder/dev-approval.key");
    // The umask belongs to the whole process, which is why the old value is put back before
    // anything else is checked.
    const mode_t previous = ::umask(0077);  // a restrictive umask must still give 0600, not less
    const CapabilityApprovalSigner first = FileApprovalIdentityStore(path).signer();
    ::umask(previous);

    EXPECT_EQ(modeOf(path), 0600);
    const std::string bytes = readWholeFile(path);
    EXPECT_EQ(bytes.size(), 32u);
    // The file holds the raw key bytes, with no encoding and no line end.
    EXPECT_EQ(bytesOf(bytes), first.privateKeyRepresentation());
    // A second store object on the same path has only the file to go by. An Ed25519 public key is
    // derived from the private one, so equal public keys mean the key was read back and not
    // generated again.
    EXPECT_EQ(FileApprovalIdentityStore(path).signer().publicKeyRepresentation(), first.publicKeyRepresentation());
}

TEST(FileApprovalIdentityStore, FileOfTheWrongLengthFailsAndIsKept) {
    ScratchFolder folder;
    const std::string path = folder.file("dev-approval.key");
    // One byte short of the 32 a key needs.
    writeWholeFile(path, std::string(31, 'k'));
    EXPECT_THROW(FileApprovalIdentityStore(path).signer(), CryptoError);
    // Writing a fresh key over the odd file would destroy whatever the owner had there, so the
    // content must survive the failure.
    EXPECT_EQ(readWholeFile(path), std::string(31, 'k'));
}

TEST(FileApprovalIdentityStore, UnwritableLocationFails) {
    ScratchFolder folder;
    // A regular file stands where the parent folder should be. Unlike permission bits, this stops
    // the write even when the tests run as root.
    writeWholeFile(folder.file("blocker"), "x");
    EXPECT_THROW(FileApprovalIdentityStore(folder.file("blocker/dev-approval.key")).signer(), FileError);
}

TEST(ApprovalIdentityLocation, DevelopmentDefaultIsUnderTheDataFolder) {
    EXPECT_EQ(ApprovalIdentityLocation::developmentDefault("/home/alice"), "/home/alice/.harbinode/dev-approval.key");
    // A trailing slash on the home folder must not give a double slash in the path.
    EXPECT_EQ(ApprovalIdentityLocation::developmentDefault("/home/alice/"), "/home/alice/.harbinode/dev-approval.key");
}

// --- Secret store -------------------------------------------------------------------------------

TEST(ApprovalKeychainStore, SignerIsCreatedOnceAndFoundAfterwards) {
    // Shared ownership lets the test go on reading the counters and items after handing the store
    // over.
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);
    const auto first = store.signer("owner");
    const auto second = store.signer("owner");
    EXPECT_EQ(first.publicKeyRepresentation(), second.publicKeyRepresentation());
    // Checked before the lookup for "someone-else" below, which creates a key of its own and so
    // adds a second item.
    EXPECT_EQ(secrets->adds, 1);
    EXPECT_EQ(secrets->items.find(kService, "owner").data, first.privateKeyRepresentation());
    EXPECT_NE(store.signer("someone-else").publicKeyRepresentation(), first.publicKeyRepresentation());
}

TEST(ApprovalKeychainStore, ShortItemFailsWithInvalidKeyAndIsNotOverwritten) {
    ScratchFolder folder;
    const std::string keyFile = folder.file("dev-approval.key");
    // Puts a good key in the file, so that the import below has something it could wrongly fall
    // back to when the stored item is bad.
    FileApprovalIdentityStore(keyFile).signer();
    auto secrets = std::make_shared<ScriptedSecretStore>();
    secrets->items.add(kService, "owner", Bytes(31, 1));
    ApprovalKeychainStore store(kService, secrets);
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner"); }), StoreError::invalidKey());
    // The stored item is looked at before the file: a broken item is reported even though the file
    // could supply a key.
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner", keyFile); }), StoreError::invalidKey());
    EXPECT_EQ(secrets->items.find(kService, "owner").data, Bytes(31, 1));
}

TEST(ApprovalKeychainStore, ImportCopiesAnExistingKeyFileOnceAndLeavesItInPlace) {
    ScratchFolder folder;
    const std::string keyFile = folder.file("dev-approval.key");
    const auto fileKey = FileApprovalIdentityStore(keyFile).signer();
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);

    EXPECT_EQ(store.signer("owner", keyFile).publicKeyRepresentation(), fileKey.publicKeyRepresentation());
    EXPECT_TRUE(fileExists(keyFile));
    // With the file gone, the same key can now only come from the secret store, which shows that
    // the first call saved it there.
    std::filesystem::remove(keyFile);
    EXPECT_EQ(store.signer("owner", keyFile).publicKeyRepresentation(), fileKey.publicKeyRepresentation());
}

TEST(ApprovalKeychainStore, ImportWithoutAFileCreatesANewKey) {
    ScratchFolder folder;
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);
    const auto created = store.signer("owner", folder.file("none.key"));
    // The path is only a source to import from; the new key goes to the secret store and no file
    // is made.
    EXPECT_FALSE(fileExists(folder.file("none.key")));
    EXPECT_EQ(secrets->items.find(kService, "owner").data, created.privateKeyRepresentation());
}

TEST(ApprovalKeychainStore, ImportOfABadFileFailsWithTheFileError) {
    ScratchFolder folder;
    const std::string keyFile = folder.file("dev-approval.key");
    // Five bytes, so the file exists but cannot be a key. This differs from a missing file, which
    // leads to a new key.
    writeWholeFile(keyFile, "short");
    auto secrets = std::make_shared<ScriptedSecretStore>();
    EXPECT_THROW(ApprovalKeychainStore(kService, secrets).signer("owner", keyFile), CryptoError);
    // Had a new key been added here, later calls would find it and the bad file would go
    // unnoticed.
    EXPECT_EQ(secrets->adds, 0);
}

TEST(ApprovalKeychainStore, StoreReplacesAnExistingKey) {
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);
    // Creates the item first, so that store() below meets an existing one and has to update it.
    store.signer("owner");
    const CapabilityApprovalSigner replacement(Ed25519PrivateKey::generate());
    store.store(replacement, "owner");
    EXPECT_EQ(secrets->updates, 1);
    EXPECT_EQ(store.signer("owner").publicKeyRepresentation(), replacement.publicKeyRepresentation());
}

TEST(ApprovalKeychainStore, PinKeepsTheFirstKeyForAWorker) {
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);
    EXPECT_NO_THROW(store.pin(Bytes(32, 1), "worker-1"));
    // A different key for a known worker is not an error, but it is not taken over either: the
    // lookup below still finds the first one.
    EXPECT_NO_THROW(store.pin(Bytes(32, 2), "worker-1"));
    EXPECT_EQ(secrets->items.find(kService + ".trusted-workers", "worker-1").data, Bytes(32, 1));
    // Pinned worker keys live under their own service name, so a worker id can never be picked up
    // as a signer's account.
    EXPECT_EQ(secrets->items.find(kService, "worker-1").status.kind, SecretStatus::Kind::itemNotFound);
}

TEST(ApprovalKeychainStore, StatusesMapToStoreErrors) {
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ApprovalKeychainStore store(kService, secrets);
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());

    // Each forced lookup here must end signer() with an error. Only a lookup that says the item is
    // missing may lead to a new key.
    secrets->findAnswer = SecretLookup{{SecretStatus::Kind::unavailable, 0}, std::nullopt};
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner"); }), StoreError::unavailable());
    secrets->findAnswer = SecretLookup{{SecretStatus::Kind::failure, 7}, std::nullopt};
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner"); }), StoreError::keychain(7));
    // Success without data contradicts itself. It becomes an error carrying code 0, not a missing
    // item, which would make signer() create a key.
    secrets->findAnswer = SecretLookup{{SecretStatus::Kind::success, 0}, std::nullopt};
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner"); }), StoreError::keychain(0));
    // Lets lookups reach the empty in-memory store again. They then report a missing item, and
    // signer() goes on to the add whose answer is forced next.
    secrets->findAnswer.reset();

    secrets->addAnswer = SecretStatus{SecretStatus::Kind::failure, 9};
    EXPECT_EQ(storeErrorOf([&] { store.signer("owner"); }), StoreError::keychain(9));
    EXPECT_EQ(storeErrorOf([&] { store.pin(Bytes(32, 1), "w"); }), StoreError::keychain(9));
    secrets->addAnswer = SecretStatus{SecretStatus::Kind::unavailable, 0};
    EXPECT_EQ(storeErrorOf([&] { store.store(signer, "owner"); }), StoreError::unavailable());

    // Plays an item that disappears between the two steps: add says it exists, then update cannot
    // find it. The update's status is the one reported.
    secrets->addAnswer = SecretStatus{SecretStatus::Kind::duplicateItem, 0};
    secrets->updateAnswer = SecretStatus{SecretStatus::Kind::itemNotFound, 0};
    EXPECT_EQ(storeErrorOf([&] { store.store(signer, "owner"); }),
              StoreError::keychain(ApprovalKeychainStore::kStatusItemNotFound));
}

// --- Worker's pinned key --------------------------------------------------------------------------

struct PublicKeyCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    // Absent means no value was given at all; an empty string is a separate case in the table.
    std::optional<std::string> environment;
    std::optional<std::string> file;  // absent: no file
    // Absent when neither source holds a usable key.
    std::optional<Bytes> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const PublicKeyCase& c, std::ostream* os) { *os << c.name; }

// Both have the right length and differ only in their fill byte, so the result tells which source
// was used.
const Bytes kEnvKey(32, 0xE1);
const Bytes kFileKey(32, 0xF1);

class PublicKeyData : public ::testing::TestWithParam<PublicKeyCase> {};

TEST_P(PublicKeyData, PrefersAUsableEnvironmentValueThenTheTrimmedFile) {
    ScratchFolder folder;
    const std::string path = folder.file("owner-approval.pub");
    if (GetParam().file) writeWholeFile(path, *GetParam().file);
    EXPECT_EQ(ApprovalVerifierConfiguration::publicKeyData(GetParam().environment, path), GetParam().expected);
}

// The two sources are read with different strictness. A newline after the key makes the
// environment value unusable and the file decides, while the same newline in the file is trimmed
// off. Trimming works only at the ends: a space inserted at position 10 leaves the file unusable.
// Decoded keys of 31 or 33 bytes are refused, and an unusable file gives an absent key, not an
// exception.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyData,
    ::testing::Values(
        PublicKeyCase{"environmentWins", base64Encode(kEnvKey), base64Encode(kFileKey), kEnvKey},
        PublicKeyCase{"environmentWithoutFile", base64Encode(kEnvKey), std::nullopt, kEnvKey},
        PublicKeyCase{"environmentWithNewlineIgnored", base64Encode(kEnvKey) + "\n", base64Encode(kFileKey), kFileKey},
        PublicKeyCase{"environmentWithBlankIgnored", " " + base64Encode(kEnvKey), base64Encode(kFileKey), kFileKey},
        PublicKeyCase{"environmentOf31Ignored", base64Encode(Bytes(31, 1)), base64Encode(kFileKey), kFileKey},
        PublicKeyCase{"environmentGarbageIgnored", "not base64", base64Encode(kFileKey), kFileKey},
        PublicKeyCase{"emptyEnvironmentIgnored", "", base64Encode(kFileKey), kFileKey},
        PublicKeyCase{"fileWithNewline", std::nullopt, base64Encode(kFileKey) + "\n", kFileKey},
        PublicKeyCase{"fileWithSurroundingSpace", std::nullopt, "  \t" + base64Encode(kFileKey) + " \r\n", kFileKey},
        PublicKeyCase{"fileOf31", std::nullopt, base64Encode(Bytes(31, 1)), std::nullopt},
        PublicKeyCase{"fileOf33", std::nullopt, base64Encode(Bytes(33, 1)), std::nullopt},
        PublicKeyCase{"fileWithInnerSpace", std::nullopt, base64Encode(kFileKey).insert(10, " "), std::nullopt},
        PublicKeyCase{"noFile", std::nullopt, std::nullopt, std::nullopt},
        PublicKeyCase{"unusableEnvironmentAndNoFile", "x", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublicKeyDataFile, UnreadablePathGivesAbsent) {
    ScratchFolder folder;
    // A folder where the file should be cannot be read as text.
    std::filesystem::create_directories(folder.file("owner-approval.pub"));
    EXPECT_EQ(ApprovalVerifierConfiguration::publicKeyData(std::nullopt, folder.file("owner-approval.pub")),
              std::nullopt);
}

TEST(PublicKeyDataFile, OnlyARegularFileIsReadAndAFifoIsNeverWaitedFor) {
    // A real key with a line end, as a file may hold it. When the link below gives nothing, the
    // content cannot be the reason.
    const std::string key = base64Encode(Ed25519PrivateKey::generate().publicKey()) + "\n";
    {
        ScratchFolder folder;
        const BoundedFifo fifo(folder.file("owner-approval.pub"));
        // Opening a FIFO for reading normally blocks until a writer appears. The time limit
        // catches a read that waited, even if it returned the right answer in the end.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ApprovalVerifierConfiguration::publicKeyData(std::nullopt, fifo.path()), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    {
        ScratchFolder folder;
        writeWholeFile(folder.file("elsewhere.pub"), key);
        // The link leads to a regular file with a usable key and is still refused: the path itself
        // must be the file.
        std::filesystem::create_symlink(folder.file("elsewhere.pub"), folder.file("owner-approval.pub"));
        EXPECT_EQ(ApprovalVerifierConfiguration::publicKeyData(std::nullopt, folder.file("owner-approval.pub")),
                  std::nullopt);
        // The environment still decides on its own.
        EXPECT_TRUE(ApprovalVerifierConfiguration::publicKeyData(key.substr(0, key.size() - 1),
                                                                 folder.file("owner-approval.pub")));
    }
}

}  // namespace
}  // namespace harbinode
