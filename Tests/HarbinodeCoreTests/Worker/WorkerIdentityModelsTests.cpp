/*
 * Checks the worker id, the request to install a worker's public key and the receipt for it.
 * Building these in code enforces the rules on id and key length, while reading them from JSON
 * checks only that the keys are present and decodable. Code that needs a valid id or key therefore
 * cannot rely on fromJson alone.
 */
#include "HarbinodeCore/Worker/WorkerIdentityModels.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// Gives bytes that differ by position, so a shifted or reordered key would not compare equal. The
// cast wraps from index 37 on, where 260 becomes 4.
Bytes key(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(WorkerID, Rule) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Dot, dash and underscore are allowed inside an id but not at its start. The longest valid id
    // has 81 characters; a blank, slash, colon, newline or non-ASCII letter makes it invalid.
    const std::vector<Case> cases = {
        {"7", true},
        {"a", true},
        {"mac-b.local_1", true},
        {std::string(81, 'w'), true},
        {std::string(82, 'w'), false},
        {"", false},
        {"-mac", false},
        {"_mac", false},
        {".mac", false},
        {"mac b", false},
        {"mac/b", false},
        {"m\u00e4c", false},
        {"mac\n", false},
        {"mac:b", false},
    };
    // isValid and the constructor must agree on each text: what one refuses, the other throws on.
    for (const auto& c : cases) {
        EXPECT_EQ(WorkerID::isValid(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(WorkerID(c.text).description(), c.text);
        } else {
            EXPECT_THROW(WorkerID{c.text}, RemotePaneError) << c.text;
        }
    }
}

TEST(WorkerIdentityProvisionRequest, KeyMustBeExactly32Bytes) {
    // 31 and 33 sit directly on either side of the one accepted length.
    for (std::size_t size : {0, 16, 31, 33, 64}) {
        EXPECT_THROW(WorkerIdentityProvisionRequest(WorkerID("mac-b"), key(size), true), RemotePaneError) << size;
    }
    const WorkerIdentityProvisionRequest request(WorkerID("mac-b"), key(32), false);
    EXPECT_EQ(request.publicKey(), key(32));
    EXPECT_FALSE(request.ownerApproved());
    EXPECT_NO_THROW(WorkerIdentityProvisionRequest(WorkerID("mac-b"), Bytes(32, 0), true));
}

TEST(WorkerIdentityProvisionRequest, JsonFormAndReadingChecksNothing) {
    const WorkerIdentityProvisionRequest request(WorkerID("mac-b"), Bytes(32, 0xff), true);
    const Json json = request.toJson();
    EXPECT_EQ(writeJson(json),
              R"({"workerID":{"rawValue":"mac-b"},"publicKey":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8=",)"
              R"("ownerApproved":true})");
    // 32 bytes make ten full groups of three and a rest of two, so eleven groups of four
    // characters. The count is 44 because the \/ escapes exist only in the written text.
    EXPECT_EQ(json["publicKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(WorkerIdentityProvisionRequest::fromJson(parseJson(writeJson(json))), request);

    // Both values would be refused by the constructors, yet they come back unchanged.
    auto shortKey = json;
    shortKey["publicKey"] = base64Encode(key(16));
    shortKey["workerID"]["rawValue"] = "-not valid";
    const auto read = WorkerIdentityProvisionRequest::fromJson(shortKey);
    EXPECT_EQ(read.publicKey().size(), 16u);
    EXPECT_EQ(read.workerID().rawValue(), "-not valid");

    // Text that is not base64 does fail, since there are no bytes to return.
    auto notBase64 = json;
    notBase64["publicKey"] = "not base64!";
    EXPECT_THROW(WorkerIdentityProvisionRequest::fromJson(notBase64), JsonDecodeError);
    for (const char* k : {"workerID", "publicKey", "ownerApproved"}) {
        auto missing = json;
        missing.erase(k);
        EXPECT_THROW(WorkerIdentityProvisionRequest::fromJson(missing), JsonDecodeError) << k;
    }
}

// installed and restarted differ, so mixing up the two would break the expected text.
TEST(WorkerIdentityProvisionReceipt, JsonRoundTrip) {
    const WorkerIdentityProvisionReceipt receipt(WorkerID("mac-b"), true, false, "Key installed.");
    EXPECT_EQ(writeJson(receipt.toJson()),
              R"({"workerID":{"rawValue":"mac-b"},"installed":true,"restarted":false,"message":"Key installed."})");
    EXPECT_EQ(WorkerIdentityProvisionReceipt::fromJson(receipt.toJson()), receipt);
    auto missing = receipt.toJson();
    missing.erase("restarted");
    EXPECT_THROW(WorkerIdentityProvisionReceipt::fromJson(missing), JsonDecodeError);
    auto bareID = receipt.toJson();
    bareID["workerID"] = "mac-b";  // the identifier is an object, not a bare string
    EXPECT_THROW(WorkerIdentityProvisionReceipt::fromJson(bareID), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
