// The pairing code: what an owner may type, fresh codes, the display form and the rendezvous both sides
// derive from the code alone.
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingCode.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace harbinode {
namespace {

std::optional<std::string> parsed(const std::string& typed) {
    try {
        return PairingCode(typed).value();
    } catch (const LinkError& error) {
        EXPECT_STREQ(error.what(),
                     "That is not a pairing code: type the eight letters and digits the other Mac shows (such as "
                     "K7P2-QX9M).")
            << typed;
        return std::nullopt;
    }
}

TEST(PairingCode, TypedFormsThatMeanTheSameCode) {
    const char* typed[] = {
        "K7P2QX9M",
        "k7p2qx9m",
        "K7P2-QX9M",
        "k7p2-qx9m\n",
        " K7P2 QX9M ",
        "K7P2\r\nQX9M",
        "K7P2\tQX9M",
        "--K7P2--QX9M--",
        "K7P2\xC2\xA0QX9M",        // no-break space
        "K7P2\xE3\x80\x80QX9M",    // ideographic space
        "K7P2\xE2\x80\xA8QX9M",    // line separator
        "k7p2-qx9m\xC2\x85",       // next line
    };
    for (const char* text : typed) EXPECT_EQ(parsed(text), "K7P2QX9M") << text;

    // Full upper-casing: one character can become one or two alphabet letters.
    EXPECT_EQ(parsed("\xC5\xBF" "BCD-EFGH"), "SBCDEFGH");  // long s
    EXPECT_EQ(parsed("ABCDEF\xEF\xAC\x80"), "ABCDEFFF");   // the "ff" ligature
    EXPECT_EQ(parsed("ABCDEF\xC3\x9F"), "ABCDEFSS");       // sharp s
    EXPECT_EQ(parsed("abcdefgi"), std::nullopt);            // "i" is "I" in every locale, not in the alphabet
}

TEST(PairingCode, RefusedTexts) {
    const char* refused[] = {
        "",
        "K7P2QX9",      // 7
        "K7P2QX9MA",    // 9
        "K7P2-QX9",
        "ABCDEFGI",     // I
        "ABCDEFGO",     // O
        "ABCDEFG0",     // zero
        "ABCDEFG1",     // one
        "K7P2_QX9M",    // "_" is not removed
        "K7P2.QX9M",
        "ABCDEFG\xC3\x89",  // É
        "ABCDEFGH\xEF\xAC\x80",  // 8 letters and "ff" makes 10
        "K7P2\xE2\x80\x8BQX9M",  // zero-width space is not white space
        "K7P2QX9\xFF",      // not UTF-8
    };
    for (const char* text : refused) EXPECT_EQ(parsed(text), std::nullopt) << text;
}

TEST(PairingCode, RandomCodesParseBackAndUseTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> values;
    for (int i = 0; i < 2000; ++i) {
        const PairingCode code = PairingCode::random();
        const std::string shown = code.description();
        ASSERT_EQ(shown.size(), 9u);
        EXPECT_EQ(shown[4], '-');
        EXPECT_EQ(shown.substr(0, 4) + shown.substr(5), code.value());
        EXPECT_EQ(PairingCode(shown), code);
        EXPECT_EQ(PairingCode(code.value()), code);
        seen.insert(code.value().begin(), code.value().end());
        values.insert(code.value());
    }
    // 16000 draws reach every one of the 32 characters and never repeat a whole code.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "23456789ABCDEFGHJKLMNPQRSTUVWXYZ");
    EXPECT_EQ(values.size(), 2000u);
}

TEST(PairingCode, RendezvousIsFixedByTheCodeAlone) {
    // These pin the domain prefix and the derivation; phones derive the same ids.
    EXPECT_EQ(kPairingDomainPrefix, "HBN-PAIR-v1:");
    EXPECT_EQ(PairingCode("K7P2-QX9M").rendezvousID(), "BtlDzRihwGDmJQl5f-vPsEoAnJuhlu_mW41272_JQ94");
    EXPECT_EQ(PairingCode("ABCD-2345").rendezvousID(), "Y8repVyPBW3o5eB4BlNdni4keD6MczY980fwd4yhKDM");
    EXPECT_EQ(stringOf(PairingCode("k7p2qx9m").domainSeparatedBytes()), "HBN-PAIR-v1:K7P2QX9M");

    const RelayPairing here = PairingCode("k7p2 qx9m").rendezvous("relay.example.net");
    const RelayPairing there = PairingCode("K7P2-QX9M").rendezvous("relay.example.net");
    EXPECT_EQ(here, there);
    EXPECT_EQ(here.host(), "relay.example.net");
    EXPECT_EQ(here.port(), 8443);
    EXPECT_EQ(here.pairID(), "BtlDzRihwGDmJQl5f-vPsEoAnJuhlu_mW41272_JQ94");
    EXPECT_EQ(PairingCode("K7P2QX9M").rendezvous("localhost", 9443).port(), 9443);

    // Every character position counts.
    const std::string base = "K7P2QX9M";
    std::set<std::string> ids{PairingCode(base).rendezvousID()};
    for (std::size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        ids.insert(PairingCode(changed).rendezvousID());
    }
    EXPECT_EQ(ids.size(), base.size() + 1);
    for (int i = 0; i < 200; ++i) EXPECT_NO_THROW(PairingCode::random().rendezvous("localhost"));
}

}  // namespace
}  // namespace harbinode
