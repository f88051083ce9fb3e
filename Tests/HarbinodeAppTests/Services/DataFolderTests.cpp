// The data folder made at start, and the published receipt-signing key.
#include "HarbinodeApp/Services/DataFolder.hpp"
#include "HarbinodeApp/Services/ReceiptSignerKey.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(DataFolder, IsMadePrivateWhenMissingAndLeftAloneOtherwise) {
    ScratchFolder home;
    const std::string data = DataFolder::in(home.path());
    EXPECT_EQ(data, home.path() + "/.harbinode");

    const mode_t old = ::umask(0077 | 0200);  // even a umask that takes the owner's write bit
    const bool made = DataFolder::ensure(data);
    ::umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(modeOf(data), 0700u);

    ::chmod(data.c_str(), 0750);  // the owner's own choice stays
    EXPECT_TRUE(DataFolder::ensure(data));
    EXPECT_EQ(modeOf(data), 0750u);

    writeWholeFile(home.file("file"), "x");
    EXPECT_FALSE(DataFolder::ensure(home.file("file")));         // a file is in the way
    EXPECT_FALSE(DataFolder::ensure(home.file("missing/.harbinode")));  // no home
}

TEST(ReceiptSignerKey, IsTheBase64OfTheKeyAloneWrittenAtomically) {
    ScratchFolder data;
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    ASSERT_TRUE(ReceiptSignerKey::publish(data.path(), key.publicKey()));
    const std::string text = readWholeFile(ReceiptSignerKey::filePath(data.path()));
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(base64Decode(text), key.publicKey());

    // Rewritten at every launch; nothing else left in the folder.
    const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
    ASSERT_TRUE(ReceiptSignerKey::publish(data.path(), other.publicKey()));
    EXPECT_EQ(base64Decode(readWholeFile(ReceiptSignerKey::filePath(data.path()))), other.publicKey());
    EXPECT_EQ(testing::folderEntries(data.path()), std::vector<std::string>{"receipt-signer.pub"});
}

TEST(ReceiptSignerKey, RefusesOtherSizesAndSwallowsWriteErrors) {
    ScratchFolder data;
    EXPECT_FALSE(ReceiptSignerKey::publish(data.path(), Bytes(31, 1)));
    EXPECT_FALSE(ReceiptSignerKey::publish(data.path(), Bytes(64, 1)));
    EXPECT_TRUE(testing::folderEntries(data.path()).empty());

    EXPECT_FALSE(ReceiptSignerKey::publish(data.file("missing"), Bytes(32, 1)));  // the folder is not made
    EXPECT_FALSE(std::filesystem::exists(data.file("missing")));
}

}  // namespace
}  // namespace harbinode
