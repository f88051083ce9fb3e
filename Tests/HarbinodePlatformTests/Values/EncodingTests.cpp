/*
 * Checks the byte-to-text conversions: base64 in both directions, lower-case hex, and Uuid values
 * made at random or parsed from text. For base64 and Uuid, good input is round-tripped and a list
 * of near misses must come back as nullopt. Each test stands alone.
 */
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace harbinode {
namespace {

// The rows run through every remainder of length by three. One leftover byte gives two characters
// and "==": "f" is 0x66, or 011001 10, padded with zeros to 25 and 32, which are "Z" and "g".
TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
    // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
    // standard and the URL-safe alphabet.
    const Bytes high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64Encode(high), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), high);
}

TEST(Base64, DecoderIsStrict) {
    // Strictness gives each byte sequence exactly one accepted text. "Zh==" differs from "Zg=="
    // only in the four bits that are thrown away, so a lax decoder would read both as "f".
    const char* refused[] = {
        "Zg",        // no padding
        "Zg=",       // short padding
        "Zg===",     // length not a multiple of four
        "Z===",      // too much padding
        "====",
        "Zh==",      // non-zero unused bits
        "Zm9=",      // non-zero unused bits
        "Zg==Zg==",  // padding in the middle
        "Z=g=",      // data after padding
        "Zm9v\n",    // white space
        " Zm9v",
        "Zm 9v",
        "Zm9v\r\n",
        "Zm-v",      // URL-safe alphabet
        "Zm_v",
        "Zm9v=",
        "Zm9\xC3\xA9",
    };
    for (const char* text : refused) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    // The explicit length keeps the NUL inside the view; a plain const char* would end at "Zm" and
    // test something else.
    EXPECT_EQ(base64Decode(std::string_view("Zm\0v", 4)), std::nullopt);
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes data;
    // The check comes before the push, so data holds exactly length bytes, from 0 to 69, and each
    // padding case recurs many times.
    for (int length = 0; length < 70; ++length) {
        EXPECT_EQ(base64Decode(base64Encode(data)), data);
        // The cast keeps the low eight bits: at length 7, 270 becomes 14. As 37 is odd, the 70
        // bytes are all different, so misplaced bytes show up.
        data.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
}

TEST(Hex, IsLowerCase) {
    // 0x00 and 0x0f must keep their leading zeros, or the text could not be split back into bytes.
    EXPECT_EQ(hexLower({0x00, 0x0f, 0xab, 0xff}), "000fabff");
    EXPECT_EQ(hexLower({}), "");
}

TEST(Uuid, RandomIsVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::random();
        // The high half of byte 6 carries the version and the top two bits of byte 8 the variant,
        // which must be binary 10. The other 122 bits are random.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
        seen.insert(u.upperString());
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEitherCaseAndWritesBoth) {
    const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto mixed = Uuid::parse("e621E1F8-c36c-495A-93fc-0C247a3E6e5F");
    // An assertion rather than an expectation, because the lines below dereference all three
    // optionals.
    ASSERT_TRUE(upper && lower && mixed);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(*upper, *mixed);
    EXPECT_EQ(upper->upperString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(upper->lowerString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Equal values must hash alike, or the unordered_set below would keep both copies.
    EXPECT_EQ(std::hash<Uuid>{}(*upper), std::hash<Uuid>{}(*lower));
    std::unordered_set<Uuid> set{*upper, *lower, Uuid::random()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Uuid, RefusesOtherForms) {
    // Several rows keep the full 36 characters, so a length check alone cannot refuse them: a
    // moved hyphen, underscores, a leading space with one digit dropped, and a plus sign that a
    // lenient number reader would take.
    const char* refused[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
        "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F\n",
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8_C36C_495A_93FC_0C247A3E6E5F",
        "+621E1F8-C36C-495A-93FC-0C247A3E6E5F",
    };
    for (const char* text : refused) EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace harbinode
