// The pairing messages and the check number: wire forms, the canonical hello bytes, and a number that both
// sides agree on and that moves with every field of either hello, the keys and the code.
#include "HarbinodeLink/PairingCheck.hpp"
#include "HarbinodeLink/PairingHello.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace harbinode {
namespace {

// Fills 32 bytes, the length of a raw X25519 key, with a rising run: counting(0x41) gives 0x41 up
// to 0x60. The cast keeps the low eight bits, so a start above 0xe0 would wrap round to zero
// instead of failing.
Bytes counting(std::uint8_t first) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Built from fixed bytes on the first call and shared afterwards, so the pinned texts and the
// pinned number below come out the same in each run.
const X25519PrivateKey& coordinatorKey() {
    static const X25519PrivateKey key = X25519PrivateKey::fromRaw(counting(0x01));
    return key;
}
const X25519PrivateKey& workerKey() {
    static const X25519PrivateKey key = X25519PrivateKey::fromRaw(counting(0x41));
    return key;
}

// The display name holds a two-byte UTF-8 letter, an apostrophe and a tab, so the canonical form
// has to show what it escapes and what it leaves alone. Username and agent path stay absent here.
// Changing a value means pinning the canonical text and the check number again.
PairingHello coordinatorHello() {
    return PairingHello(RelayRole::coordinator, "studio-mac", "Zo\xC3\xAB's Studio\t1", coordinatorKey().publicKey(),
                        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w",
                        Bytes(32, 7));
}

// The opposite mix of optionals: no approval key, but a username and an agent path, whose slashes
// exercise the escaping.
PairingHello workerHello() {
    return PairingHello(RelayRole::worker, "build-box", "Build Box", workerKey().publicKey(),
                        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g",
                        std::nullopt, "ana", "/home/ana/Harbinode/tools/local/bin/harbinode-agent");
}

const PairingCode kCode("K7P2-QX9M");

// The keys stand in alphabetical order without spaces, a slash is written as \/, a tab as \t, and
// the accented letter stays as its two raw bytes. JSON with another key order or escaping would
// mean the same but give different bytes, so the whole text is compared.
TEST(PairingHello, CanonicalBytesArePinned) {
    EXPECT_EQ(coordinatorHello().canonicalForm(),
              "{\"agreementKey\":\"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9\\/AsrhtHHw=\","
              "\"approvalPublicKey\":\"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\","
              "\"displayName\":\"Zo\xC3\xAB's Studio\\t1\",\"macID\":\"studio-mac\",\"role\":\"coordinator\","
              "\"sshPublicKey\":\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w\"}");
    EXPECT_EQ(workerHello().canonicalForm(),
              "{\"agentPath\":\"\\/home\\/ana\\/Harbinode\\/tools\\/local\\/bin\\/harbinode-agent\","
              "\"agreementKey\":\"ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=\",\"displayName\":\"Build Box\","
              "\"macID\":\"build-box\",\"role\":\"worker\","
              "\"sshPublicKey\":\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g\","
              "\"username\":\"ana\"}");
    PairingHello controls = workerHello();
    // The length 10 counts characters after the escapes: a, newline, b, return, c, 0x01, 0x1f,
    // 0x7f, quote, backslash. It has to follow any edit of the literal.
    controls.displayName = std::string("a\nb\rc\x01\x1f\x7f\"\\", 10);
    EXPECT_NE(controls.canonicalForm().find("\"displayName\":\"a\\nb\\rc\\u0001\\u001f\x7f\\\"\\\\\""), std::string::npos)
        << controls.canonicalForm();
}

TEST(PairingHello, WireFormsReadBackAndToleratePeers) {
    for (const PairingHello& hello : {coordinatorHello(), workerHello()}) {
        const std::string wire = writeJson(hello.toJson(), kWireDefault);
        // A raw newline would split the message for a reader that takes one line at a time.
        EXPECT_EQ(wire.find('\n'), std::string::npos);
        EXPECT_EQ(PairingHello::fromJson(parseJson(wire)), hello);
    }
    // Absent optionals are left out.
    const Json worker = workerHello().toJson();
    EXPECT_FALSE(worker.contains("approvalPublicKey"));
    // The value in the Json object is plain padded base64 with the standard alphabet, as the plus
    // signs show; escaping of slashes belongs to the writing step.
    EXPECT_EQ(worker.at("agreementKey"), "ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=");

    // Null and missing mean absent; unknown keys are ignored; the role is whatever text came.
    Json fromPeer = worker;
    fromPeer["approvalPublicKey"] = nullptr;
    fromPeer["extra"] = {{"nested", true}};
    fromPeer["role"] = "Worker";
    const PairingHello read = PairingHello::fromJson(fromPeer);
    EXPECT_EQ(read.approvalPublicKey, std::nullopt);
    EXPECT_EQ(read.role, "Worker");

    // These five are required. The other three fields, approvalPublicKey, username and agentPath,
    // are the ones that may be missing.
    for (const char* key : {"role", "macID", "displayName", "agreementKey", "sshPublicKey"}) {
        Json missing = worker;
        missing.erase(key);
        EXPECT_THROW(PairingHello::fromJson(missing), JsonDecodeError) << key;
    }
    Json badBase64 = worker;
    // A space and an exclamation mark are outside the base64 alphabet. The failed decoding
    // surfaces as the same JsonDecodeError as a missing key, so a caller has one type to catch.
    badBase64["agreementKey"] = "not base64!";
    EXPECT_THROW(PairingHello::fromJson(badBase64), JsonDecodeError);
    Json wrongType = worker;
    // Being optional excuses a missing or null username, not one of the wrong type.
    wrongType["username"] = 5;
    EXPECT_THROW(PairingHello::fromJson(wrongType), JsonDecodeError);
    EXPECT_THROW(PairingHello::fromJson(Json::array()), JsonDecodeError);
}

TEST(PairingHello, OfferAndAnswerWireForms) {
    const PairingOffer offer{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9", {"swift-build-test", "observe-panes"}};
    // Unlike the canonical hello, these messages are not sorted: pairID comes before capabilities.
    // An empty list is still written, as the declined answer below shows.
    EXPECT_EQ(writeJson(offer.toJson(), kWireDefault),
              "{\"pairID\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\","
              "\"capabilities\":[\"swift-build-test\",\"observe-panes\"]}");
    EXPECT_EQ(PairingOffer::fromJson(parseJson(writeJson(offer.toJson()))), offer);
    const PairingAnswer declined{false, {}};
    EXPECT_EQ(writeJson(declined.toJson(), kWireDefault), "{\"accepted\":false,\"capabilities\":[]}");
    EXPECT_EQ(PairingAnswer::fromJson(parseJson("{\"capabilities\":[\"observe-panes\"],\"accepted\":true,\"x\":1}")),
              (PairingAnswer{true, {"observe-panes"}}));
    // The capabilities list is required even in an answer that accepts; leaving it out is not read
    // as an empty list.
    EXPECT_THROW(PairingAnswer::fromJson(parseJson("{\"accepted\":true}")), JsonDecodeError);
    EXPECT_THROW(PairingAnswer::fromJson(parseJson("{\"accepted\":\"yes\",\"capabilities\":[]}")), JsonDecodeError);
    EXPECT_THROW(PairingOffer::fromJson(parseJson("{\"pairID\":\"x\",\"capabilities\":[1]}")), JsonDecodeError);
}

TEST(PairingCheck, BothSidesComputeThePinnedNumber) {
    // Each side passes its own private key but the same two hellos in the same order, coordinator
    // first. X25519 gives both the same secret from one's private and the other's public key,
    // which is why the results can match without the secret being sent.
    const std::string coordinatorSide = PairingCheck::number(coordinatorKey(), coordinatorHello(), workerHello(), kCode);
    const std::string workerSide = PairingCheck::number(workerKey(), coordinatorHello(), workerHello(), kCode);
    // Leading zero kept: always six digits.
    EXPECT_EQ(coordinatorSide, "039121");
    EXPECT_EQ(workerSide, "039121");
}

TEST(PairingCheck, NumberIsTheSideOwnWritingOfTheHellos) {
    const std::string expected = PairingCheck::number(workerKey(), coordinatorHello(), workerHello(), kCode);
    // The coordinator's hello as it arrives from a peer that wrote a null and an extra key.
    Json arrived = coordinatorHello().toJson();
    // Reading turns the nulls into absent fields and drops the extra key, so the hello equals the
    // one that was sent. A number taken over the received text instead would differ from the
    // expected one here.
    arrived["username"] = nullptr;
    arrived["agentPath"] = nullptr;
    arrived["comesLater"] = "ignored";
    EXPECT_EQ(PairingCheck::number(workerKey(), PairingHello::fromJson(arrived), workerHello(), kCode), expected);

    // The same in the other direction: the coordinator reads a worker hello with an explicit null
    // and still reaches the pinned number.
    Json withNull = workerHello().toJson();
    withNull["approvalPublicKey"] = nullptr;
    EXPECT_EQ(PairingCheck::number(coordinatorKey(), coordinatorHello(), PairingHello::fromJson(withNull), kCode),
              "039121");
}

TEST(PairingCheck, EveryFieldKeyAndCodeChangesTheNumber) {
    using Change = std::function<void(PairingHello& coordinator, PairingHello& worker)>;
    // Each entry makes one small change, down to a single letter's case in "Build box". An empty
    // username and an empty approval key must count as present, so they may not give the same
    // number as an absent one. Agreement keys are left out, because after replacing one the two
    // fixed private keys would no longer reach a common secret.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"coordinator role", [](PairingHello& c, PairingHello&) { c.role = "worker"; }},
        {"coordinator macID", [](PairingHello& c, PairingHello&) { c.macID = "studio-mac2"; }},
        {"coordinator displayName", [](PairingHello& c, PairingHello&) { c.displayName = "Zoe's Studio\t1"; }},
        {"coordinator sshPublicKey", [](PairingHello& c, PairingHello&) { c.sshPublicKey += " comment"; }},
        {"coordinator approvalPublicKey", [](PairingHello& c, PairingHello&) { c.approvalPublicKey = Bytes(32, 8); }},
        {"coordinator approvalPublicKey absent", [](PairingHello& c, PairingHello&) { c.approvalPublicKey.reset(); }},
        {"coordinator username added", [](PairingHello& c, PairingHello&) { c.username = ""; }},
        {"coordinator agentPath added", [](PairingHello& c, PairingHello&) { c.agentPath = "/"; }},
        {"worker role", [](PairingHello&, PairingHello& w) { w.role = "coordinator"; }},
        {"worker macID", [](PairingHello&, PairingHello& w) { w.macID = "build-box-2"; }},
        {"worker displayName", [](PairingHello&, PairingHello& w) { w.displayName = "Build box"; }},
        {"worker sshPublicKey", [](PairingHello&, PairingHello& w) { w.sshPublicKey.pop_back(); }},
        {"worker username", [](PairingHello&, PairingHello& w) { w.username = "anna"; }},
        {"worker username absent", [](PairingHello&, PairingHello& w) { w.username.reset(); }},
        {"worker agentPath", [](PairingHello&, PairingHello& w) { w.agentPath = "/home/ana/harbinode-agent"; }},
        {"worker approvalPublicKey added", [](PairingHello&, PairingHello& w) { w.approvalPublicKey = Bytes(); }},
        {"hellos swapped", [](PairingHello& c, PairingHello& w) { std::swap(c, w); }},
    };
    const std::string original = PairingCheck::number(workerKey(), coordinatorHello(), workerHello(), kCode);
    // Starts with the unchanged number, so a change that fell back to it would also show in the
    // final count.
    std::set<std::string> numbers{original};
    for (const auto& [name, change] : changes) {
        PairingHello coordinator = coordinatorHello();
        PairingHello worker = workerHello();
        change(coordinator, worker);
        const std::string fromWorker = PairingCheck::number(workerKey(), coordinator, worker, kCode);
        const std::string fromCoordinator = PairingCheck::number(coordinatorKey(), coordinator, worker, kCode);
        EXPECT_NE(fromWorker, original) << name;
        // Both sides must still agree on altered hellos, including the swapped pair, where neither
        // private key belongs to the hello in its usual place.
        EXPECT_EQ(fromWorker, fromCoordinator) << name;
        numbers.insert(fromWorker);
    }
    // Seventeen changes and the original make eighteen distinct numbers. Six digits allow chance
    // collisions, but the inputs are fixed, so the outcome does not vary between runs; a newly
    // added case could in principle collide.
    EXPECT_EQ(numbers.size(), changes.size() + 1);

    // Another code, or another agreement key on either side (a party in the middle has its own).
    EXPECT_NE(PairingCheck::number(workerKey(), coordinatorHello(), workerHello(), PairingCode("K7P2QX9N")), original);
    // A third key pair, from bytes 0x81 to 0xa0, stands in for one side's key in turn. The
    // remaining honest side then computes with a different peer key and must see a different
    // number.
    const auto intruder = X25519PrivateKey::fromRaw(counting(0x81));
    PairingHello replacedWorker = workerHello();
    replacedWorker.agreementKey = intruder.publicKey();
    EXPECT_NE(PairingCheck::number(coordinatorKey(), coordinatorHello(), replacedWorker, kCode), original);
    PairingHello replacedCoordinator = coordinatorHello();
    replacedCoordinator.agreementKey = intruder.publicKey();
    EXPECT_NE(PairingCheck::number(workerKey(), replacedCoordinator, workerHello(), kCode), original);
}

TEST(PairingCheck, SixDigitsForEveryRemainder) {
    // Some codes give a remainder below 100000; it is still written with its leading zeros.
    int belowOneHundredThousand = 0;
    // The codes are random, so this test differs from run to run. If the numbers are spread
    // evenly, one in ten starts with a zero, and the chance that 300 codes give none is 0.9 to the
    // 300th, about 2 in 10^14.
    for (int i = 0; i < 300; ++i) {
        const PairingCode code = PairingCode::random();
        const std::string number = PairingCheck::number(workerKey(), coordinatorHello(), workerHello(), code);
        // Stops the test on a wrong length, since reading number[0] below needs at least one
        // character.
        ASSERT_EQ(number.size(), 6u);
        ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
        if (number[0] == '0') ++belowOneHundredThousand;
    }
    EXPECT_GT(belowOneHundredThousand, 0);
}

TEST(PairingCheck, PeerKeysThatAreNotX25519KeysFail) {
    // An empty key and the lengths just below and above the required 32 bytes. The faulty key sits
    // in the other side's hello, because that is the key the private key is combined with.
    for (std::size_t length : {0u, 31u, 33u}) {
        PairingHello coordinator = coordinatorHello();
        coordinator.agreementKey = Bytes(length, 9);
        EXPECT_THROW(PairingCheck::number(workerKey(), coordinator, workerHello(), kCode), CryptoError) << length;
        PairingHello worker = workerHello();
        worker.agreementKey = Bytes(length, 9);
        EXPECT_THROW(PairingCheck::number(coordinatorKey(), coordinatorHello(), worker, kCode), CryptoError) << length;
    }
    // A low-order point gives an all-zero secret, which the agreement refuses.
    PairingHello lowOrder = workerHello();
    lowOrder.agreementKey = Bytes(32, 0);
    EXPECT_THROW(PairingCheck::number(coordinatorKey(), coordinatorHello(), lowOrder, kCode), CryptoError);
}

}  // namespace
}  // namespace harbinode
