// Frames: 4-byte big-endian length and one JSON body, the cap inclusive, the checks in their order.
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "Support/SignedEnvelopes.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::approvedEnvelope;
using testing::paneCommand;
using Kind = SSHCapabilityTransportError::Kind;

// Reduces a call to the kind it failed with; nullopt means that nothing was thrown. Only
// SSHCapabilityTransportError is caught, so another exception leaves the helper and fails the test
// instead of passing as "no error".
template <class Call>
std::optional<Kind> frameErrorOf(Call&& call) {
    try {
        call();
    } catch (const SSHCapabilityTransportError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The declared length and the real body size are separate so that a case can make them disagree:
// withLength(100, 99) declares 100 but is 103 bytes long, header included.
Bytes withLength(std::uint32_t length, std::size_t bodyBytes) {
    Bytes frame = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
    frame.resize(4 + bodyBytes, ' ');
    return frame;
}

TEST(SSHCapabilityFrameTest, LengthIsBigEndianAndTheCapIsInclusive) {
    SSHCapabilityFrame frame;
    Bytes small = frame.encodeBody("{}");
    EXPECT_EQ(small, (Bytes{0, 0, 0, 2, '{', '}'}));

    // 131072 is 0x00020000, hence the header bytes 0, 2, 0, 0 and a frame of 4 + 131072 = 131076
    // bytes.
    std::string atCap(131072, ' ');
    Bytes full = frame.encodeBody(atCap);
    EXPECT_EQ(full.size(), 131076u);
    EXPECT_EQ((Bytes{full[0], full[1], full[2], full[3]}), (Bytes{0, 2, 0, 0}));
    EXPECT_EQ(frame.decodeBody(full), atCap);
    EXPECT_EQ(frameErrorOf([&] { frame.encodeBody(atCap + " "); }), Kind::payloadTooLarge);
}

TEST(SSHCapabilityFrameTest, DecodingChecksInOrder) {
    SSHCapabilityFrame frame;
    struct Case {
        const char* label;
        Bytes input;
        std::optional<Kind> expected;
    };
    // The truncated case is wrong twice: 131073 is over the cap and only 10 bytes follow.
    // Expecting payloadTooLarge fixes the cap check ahead of the comparison with the bytes
    // present.
    const std::vector<Case> cases = {
        {"nothing", {}, Kind::malformedFrame},
        {"three bytes", {0, 0, 0}, Kind::malformedFrame},
        {"declared over the cap, truncated", withLength(131073, 10), Kind::payloadTooLarge},
        {"declared huge", withLength(0xFFFFFFFF, 0), Kind::payloadTooLarge},
        {"one byte after the body", withLength(100, 101), Kind::malformedFrame},
        {"body missing bytes", withLength(100, 99), Kind::malformedFrame},
        {"empty body passes the frame checks", withLength(0, 0), std::nullopt},
        {"exactly at the cap", withLength(131072, 131072), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameErrorOf([&] { frame.decodeBody(c.input); }), c.expected) << c.label;
    }
    // A smaller cap moves the limit with it.
    EXPECT_EQ(frameErrorOf([&] { SSHCapabilityFrame(8).decodeBody(withLength(9, 9)); }), Kind::payloadTooLarge);
}

TEST(SSHCapabilityFrameTest, EmptyBodyFailsInJsonDecodingNotAsAFrameError) {
    EXPECT_THROW(SSHCapabilityFrame().decode<TmuxCommandEnvelope>(withLength(0, 0)), JsonDecodeError);
}

TEST(SSHCapabilityFrameTest, EnvelopeRoundTripsWithNumericDates) {
    auto owner = Ed25519PrivateKey::generate();
    auto envelope = approvedEnvelope(paneCommand("build", "main", TmuxOperation::send("swift test")), "mac-a", "mac-b", owner);
    SSHCapabilityFrame frame;
    Bytes bytes = frame.encode(envelope);
    Json body = parseJson(frame.decodeBody(bytes));
    // Looks at the raw JSON, because the round trip below would also succeed with dates written as
    // strings if both directions agreed on them.
    EXPECT_TRUE(body["createdAt"].is_number());
    EXPECT_EQ(frame.decode<TmuxCommandEnvelope>(bytes), envelope);
}

}  // namespace
}  // namespace harbinode
