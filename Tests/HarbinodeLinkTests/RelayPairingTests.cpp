// The rendezvous value: pair-id and host rules, fresh pair ids, the hello line, roles, the relay host
// setting and the link module's error texts.
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodeLink/RelayPipe.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace harbinode {
namespace {

using testing::ScratchFolder;
using testing::writeWholeFile;

// Forty-three characters: 26 small letters, A to J, 0123, then "_", "-" and 9, so both permitted
// signs occur.
const std::string kPairID = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// What the owner reads when the pairing is refused; absent when it is made.
std::optional<std::string> pairingRefusal(const std::string& host, const std::string& pairID) {
    try {
        // The pairing is a temporary dropped at once: only whether its constructor throws matters.
        // An exception of another type is not caught here and fails the calling test.
        RelayPairing(host, kRelayPort, pairID);
        return std::nullopt;
    } catch (const LinkError& error) {
        return error.what();
    }
}

TEST(RelayPairing, PairIDAndHostRules) {
    // The cases below cut the id to 42 characters and append one, so they break only the character
    // rule as long as this length holds.
    ASSERT_EQ(kPairID.size(), 43u);
    // Which rule refuses it; the pair id is looked at first.
    enum class Refused { nothing, pairID, host };
    struct Case {
        std::string host;
        std::string pairID;
        Refused refused;
    };
    // Both sides of each limit appear: a host of 253 characters passes and 254 fails. "a" with 252
    // dots is also 253 long and passes, so empty labels are accepted after a valid first
    // character. A trailing line feed is refused in either value. The last row breaks both rules
    // and expects the pair id's text, which pins the order of the checks.
    const Case cases[] = {
        {"relay.example.com", kPairID, Refused::nothing},
        {"localhost", kPairID, Refused::nothing},
        {"127.0.0.1", kPairID, Refused::nothing},
        {"9relay-1.example", kPairID, Refused::nothing},
        {std::string(253, 'a'), kPairID, Refused::nothing},
        {std::string(254, 'a'), kPairID, Refused::host},
        {"a" + std::string(252, '.'), kPairID, Refused::nothing},
        {"", kPairID, Refused::host},
        {".relay", kPairID, Refused::host},
        {"-relay", kPairID, Refused::host},
        {"re_lay", kPairID, Refused::host},
        {"relay:8443", kPairID, Refused::host},
        {"relay example", kPairID, Refused::host},
        {"r\u00e9lay", kPairID, Refused::host},
        {"relay\n", kPairID, Refused::host},
        {"relay", kPairID.substr(0, 42), Refused::pairID},
        {"relay", kPairID + "A", Refused::pairID},
        {"relay", kPairID.substr(0, 42) + "+", Refused::pairID},
        {"relay", kPairID.substr(0, 42) + "/", Refused::pairID},
        {"relay", kPairID.substr(0, 42) + "=", Refused::pairID},
        {"relay", kPairID.substr(0, 42) + "\n", Refused::pairID},
        {"relay", "", Refused::pairID},
        {"", "", Refused::pairID},
    };
    for (const Case& c : cases) {
        // Stays empty for an accepted pairing, so the one comparison below checks both acceptance
        // and the exact text of a refusal.
        std::optional<std::string> expected;
        if (c.refused == Refused::pairID) expected = kInvalidPairID;
        if (c.refused == Refused::host) expected = invalidRelayHostText(c.host);
        EXPECT_EQ(pairingRefusal(c.host, c.pairID), expected) << "host '" << c.host << "' pair id '" << c.pairID << "'";
    }
}

TEST(RelayPairing, KeepsEveryPortAndComparesAllFields) {
    const RelayPairing zero("relay", 0, kPairID);
    EXPECT_EQ(zero.port(), 0);
    EXPECT_EQ(RelayPairing("relay", 65535, kPairID).port(), 65535);
    // Equality goes by value: two separately built pairings match, and each of the three lines
    // after this changes a single field.
    EXPECT_EQ(zero, RelayPairing("relay", 0, kPairID));
    EXPECT_NE(zero, RelayPairing("relay", 1, kPairID));
    EXPECT_NE(zero, RelayPairing("relay2", 0, kPairID));
    EXPECT_NE(zero, RelayPairing("relay", 0, RelayPairing::newPairID()));
}

TEST(RelayPairing, NewPairIDsAreFreshAndValid) {
    // A set folds duplicates, so a repeated id would leave fewer than 200 entries at the end.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = RelayPairing::newPairID();
        ASSERT_EQ(id.size(), 43u) << id;
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << id;
        // The generator and the constructor's check must agree, or a freshly made id would be
        // refused when used.
        EXPECT_NO_THROW(RelayPairing("localhost", kRelayPort, id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RelayPairing, HelloLineAndRoles) {
    const RelayPairing pairing("relay", kRelayPort, kPairID);
    EXPECT_EQ(stringOf(pairing.hello(RelayRole::worker)), "HBN1 worker " + kPairID + "\n");
    EXPECT_EQ(stringOf(pairing.hello(RelayRole::coordinator)), "HBN1 coordinator " + kPairID + "\n");
    // For the worker: 4 for "HBN1", a space, 6 for the role, a space, 43 for the id and the line
    // feed make 56. "coordinator" is five letters longer, hence 61.
    EXPECT_EQ(pairing.hello(RelayRole::worker).size(), 56u);
    EXPECT_EQ(pairing.hello(RelayRole::coordinator).size(), 61u);

    EXPECT_EQ(relayRoleFromRawValue("coordinator"), RelayRole::coordinator);
    EXPECT_EQ(relayRoleFromRawValue("worker"), RelayRole::worker);
    // The match is exact: case is not folded and surrounding white space is not trimmed.
    for (const char* text : {"Worker", "WORKER", " worker", "worker\n", "", "phone"}) {
        EXPECT_FALSE(relayRoleFromRawValue(text)) << text;
    }
    // EXPECT_STREQ compares characters, where EXPECT_EQ on two C strings would compare addresses.
    EXPECT_STREQ(relayRoleRawValue(RelayRole::coordinator), "coordinator");
    EXPECT_STREQ(relayRoleRawValue(RelayRole::worker), "worker");
}

TEST(RelayPairing, RelayHostSetting) {
    ScratchFolder home;
    // No settings file exists yet, so this is the default.
    EXPECT_EQ(relayHost(home.path()), "localhost");
    EXPECT_EQ(kRelayPort, 8443);
    const std::string file = home.file(".harbinode/relay-host");
    writeWholeFile(file, "  relay.example.com \n");
    EXPECT_EQ(relayHost(home.path()), "relay.example.com");
    // White space alone trims to nothing and counts as no setting. The changed answers also show
    // that the file is read anew on each call.
    writeWholeFile(file, "\n \t\n");
    EXPECT_EQ(relayHost(home.path()), "localhost");
    // A value that breaks the host rule is passed on, and the pairing refuses it.
    writeWholeFile(file, "bad host\n");
    EXPECT_EQ(relayHost(home.path()), "bad host");
    EXPECT_EQ(pairingRefusal(relayHost(home.path()), kPairID), invalidRelayHostText("bad host"));
}

TEST(RelayPairing, ErrorDescriptions) {
    // Each refusal says what was refused; the relay host names itself and the setting that holds it.
    EXPECT_EQ(pairingRefusal("localhost", "short"),
              "The relay pair id is not valid: it is the 43 letters, digits, \"-\" and \"_\" that pairing wrote to "
              "relay-pair. Pair again if the file was changed.");
    // The host ends in a real escape byte, which the message spells out as the four visible
    // characters \x1b.
    EXPECT_EQ(pairingRefusal("bad host\x1b", kPairID),
              "The relay host \u201Cbad host\\x1b\u201D is not a host name (letters, digits, \".\" and \"-\"): check "
              "~/.harbinode/relay-host.");
    EXPECT_STREQ(RelayError::refused().what(), "The relay did not join this Mac with its partner.");
    EXPECT_STREQ(RelayError::closed().what(), "The relay connection closed.");
    // The pipe tests tell a refused join from a closed connection by this comparison.
    EXPECT_NE(RelayError::refused(), RelayError::closed());
}

}  // namespace
}  // namespace harbinode
