// Where the app finds the owner's signing key, and that the app and the command line end up with one key.
#include "HarbinodeApp/Services/OwnerSigningKey.hpp"
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace harbinode {
namespace {

using testing::ScratchFolder;

// Checks which key OwnerSigningKey hands out when the secret store, the key file, both or neither
// already hold one, and what it leaves behind in each. Keys are compared by their public half.
// FileApprovalIdentityStore stands for the command line: it reads the same file and makes a key
// there when none exists. The remaining tests let a key file appear in the middle of a lookup, put
// an unusable file in the way, and use a store that cannot be asked.
Bytes publicKeyOfFile(const std::string& path) {
    return FileApprovalIdentityStore(path).signer().publicKeyRepresentation();
}

// A store that lets something happen right after it was asked, as another program would meanwhile.
class StoreWithAHook final : public SecretStore {
public:
    // Runs after the inner lookup has its result, so the caller still gets the answer from before
    // the hook changed anything.
    std::function<void()> afterFind;
    InMemorySecretStore inner;
    SecretLookup find(const std::string& service, const std::string& account) override {
        SecretLookup found = inner.find(service, account);
        if (afterFind) afterFind();
        return found;
    }
    SecretStatus add(const std::string& s, const std::string& a, const Bytes& d) override { return inner.add(s, a, d); }
    SecretStatus update(const std::string& s, const std::string& a, const Bytes& d) override {
        return inner.update(s, a, d);
    }
    SecretStatus remove(const std::string& s, const std::string& a) override { return inner.remove(s, a); }
};

TEST(OwnerSigningKey, TheSecretStoreThenTheKeyFileThenANewKeyWrittenToBoth) {
    struct Case {
        const char* name;
        bool inStore;
        bool inFile;
    };
    // With both present the file holds a different key from the store, so the comparison below
    // shows which of the two wins.
    for (const Case c : {Case{"in the store", true, true}, Case{"store only", true, false},
                         Case{"file only", false, true}, Case{"nowhere", false, false}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string data = folder.file("data");
        auto secrets = std::make_shared<InMemorySecretStore>();
        const CapabilityApprovalSigner stored(Ed25519PrivateKey::generate());
        // Stored under the service and account that OwnerSigningKey uses; under other names the
        // lookup would miss it and the case would turn into another one.
        if (c.inStore) ApprovalKeychainStore(OwnerSigningKey::kService, secrets).store(stored, OwnerSigningKey::kAccount);
        std::optional<Bytes> filed;
        if (c.inFile) filed = FileApprovalIdentityStore(data + "/dev-approval.key").signer().publicKeyRepresentation();

        const OwnerSigningKey key(secrets, data);
        EXPECT_EQ(key.keyFilePath(), data + "/dev-approval.key");
        const Bytes got = key.signer().publicKeyRepresentation();
        if (c.inStore) {
            EXPECT_EQ(got, stored.publicKeyRepresentation());
            // A store that has a key never makes a file.
            EXPECT_EQ(std::filesystem::exists(key.keyFilePath()), c.inFile);
        } else if (c.inFile) {
            EXPECT_EQ(got, *filed);
        } else {
            // Reading the file could itself make a key if there were none, but that key would be
            // random and would not equal the one already handed out.
            EXPECT_EQ(publicKeyOfFile(key.keyFilePath()), got);
            // The new file is 0600 and its folder 0700, so only the owner can read the key.
            EXPECT_EQ(std::filesystem::status(key.keyFilePath()).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all);
        }
        // Once had, the key stays the same and sits in the store; no temporary file is left.
        EXPECT_EQ(key.signer().publicKeyRepresentation(), got);
        // In the file-only case this also shows that the key was copied into the store, under the
        // same single item.
        EXPECT_EQ(secrets->itemNames(), (std::vector<std::pair<std::string, std::string>>{
                                            {"com.quarn.harbinode.approval", "owner"}}));
        // With the key in the store only, nothing needs to make the data folder, and
        // directory_iterator throws on a missing one.
        if (std::filesystem::exists(data)) {
            for (const auto& entry : std::filesystem::directory_iterator(data)) {
                EXPECT_EQ(entry.path().filename(), "dev-approval.key");
            }
        }
    }
}

TEST(OwnerSigningKey, AKeyFileThatAppearsMeanwhileWins) {
    ScratchFolder folder;
    auto secrets = std::make_shared<StoreWithAHook>();
    const std::string data = folder.path();
    Bytes theirs;
    secrets->afterFind = [&] {
        // The hook acts on the first lookup only; later lookups must not touch the file again.
        if (!theirs.empty()) return;
        // The command line makes its key after our look at the file, before ours is linked in.
        theirs = FileApprovalIdentityStore(data + "/dev-approval.key").signer().publicKeyRepresentation();
    };
    const Bytes got = OwnerSigningKey(secrets, data).signer().publicKeyRepresentation();
    // The store had answered that it held nothing, yet the result is the key from the file.
    // Handing out a freshly made key instead would leave the app and the command line signing with
    // different ones.
    EXPECT_EQ(got, theirs);
    EXPECT_EQ(publicKeyOfFile(data + "/dev-approval.key"), theirs);
    // A count of one shows that no temporary file stayed beside the key file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(OwnerSigningKey, FailuresLeaveTheKeyFileAlone) {
    ScratchFolder folder;
    const std::string data = folder.path();
    // A key file of the wrong size is refused, never replaced.
    testing::writeWholeFile(data + "/dev-approval.key", "short");
    EXPECT_THROW(OwnerSigningKey(std::make_shared<InMemorySecretStore>(), data).signer(), CryptoError);
    EXPECT_EQ(testing::readWholeFile(data + "/dev-approval.key"), "short");

    // A store that cannot be asked makes no file either.
    ScratchFolder empty;
    // Gives the unavailable status to each call, which is a different answer from an item not
    // being found. Only a store that was really asked may lead to a new key.
    class Unavailable final : public SecretStore {
    public:
        SecretLookup find(const std::string&, const std::string&) override {
            return SecretLookup{{SecretStatus::Kind::unavailable, 0}, {}};
        }
        SecretStatus add(const std::string&, const std::string&, const Bytes&) override { return {SecretStatus::Kind::unavailable, 0}; }
        SecretStatus update(const std::string&, const std::string&, const Bytes&) override { return {SecretStatus::Kind::unavailable, 0}; }
        SecretStatus remove(const std::string&, const std::string&) override { return {SecretStatus::Kind::unavailable, 0}; }
    };
    try {
        OwnerSigningKey(std::make_shared<Unavailable>(), empty.path()).signer();
        FAIL() << "a key without a store";
    } catch (const ApprovalKeychainStore::StoreError& error) {
        EXPECT_EQ(error.kind(), ApprovalKeychainStore::StoreError::Kind::unavailable);
    }
    // A file made here could hold a key that differs from the one in the store once the store
    // answers again.
    EXPECT_FALSE(std::filesystem::exists(empty.file("dev-approval.key")));
}

}  // namespace
}  // namespace harbinode
