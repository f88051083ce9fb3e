/*
 * Checks the values that describe a worker: a version text, capability states, and the receipt
 * that joins them with an architecture. Building them in code applies rules: WorkerVersion refuses
 * text outside its character set, and NodeStatusReceipt sorts its observations by id. Reading them
 * with fromJson skips both steps and keeps what was stored, while a wrong type, an unknown word or
 * a missing required key throws JsonDecodeError. Written JSON is compared as exact text, so key
 * order and left-out fields count.
 */
#include "HarbinodeCore/Fleet/NodeStatusModels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

// Leaving the version out gives an observation without one, which is distinct from an empty
// version text.
CapabilityObservation observation(const char* id, CapabilityState state,
                                  std::optional<std::string> version = std::nullopt) {
    return CapabilityObservation{NodeCapabilityID(id), state, std::move(version)};
}

TEST(WorkerVersion, AcceptsLettersNumbersAndThreeMarks) {
    // The three marks are the dot, the hyphen and the underscore. A combining mark is judged
    // together with its base, so a letter with a tilde passes and a hyphen with an accent does
    // not. The literal before "1" is split because a hex escape would otherwise take the 1 as one
    // more digit.
    const std::pair<std::string, bool> table[] = {
        {"1.2.3", true},
        {"v2-beta_7", true},
        {"2026.05.01-rc1", true},
        {"caf\xC3\xA9", true},            // precomposed é
        {"a\xCC\x83" "1", true},          // ã as a plus a combining tilde: one letter
        {"\xCE\xB2\xCE\xB7\xCF\x84\xCE\xB1", true},  // Greek
        {"\xD9\xA1\xD9\xA2", true},       // Arabic-Indic digits
        {std::string(5000, '9'), true},   // no length limit
        {"", false},
        {"1.2 beta", false},
        {"1/2", false},
        {"1+build", false},
        {"1.2\n", false},
        {"\xF0\x9F\x9A\x80", false},      // an emoji
        {"-\xCC\x81", false},             // a hyphen with a mark is not the hyphen
    };
    for (const auto& [text, valid] : table) {
        if (valid) {
            // Accepted text comes back byte for byte: the tilde, for one, stays a separate code
            // point.
            EXPECT_EQ(WorkerVersion(text).value(), text);
        } else {
            // The braces matter: as a statement, WorkerVersion(text) would declare a new variable
            // named text instead of checking the string.
            EXPECT_THROW(WorkerVersion{text}, RemotePaneError) << text;
        }
    }
}

TEST(WorkerVersion, ReadsWithoutTheRule) {
    // The space and the slash would each make the constructor throw, but a stored version stays
    // readable.
    const WorkerVersion read = WorkerVersion::fromJson(parseJson(R"({"value":"1.0 beta/2"})"));
    EXPECT_EQ(read.value(), "1.0 beta/2");
    EXPECT_EQ(writeJson(WorkerVersion("1.0").toJson()), R"({"value":"1.0"})");
    EXPECT_THROW(WorkerVersion::fromJson(parseJson(R"({"value":1})")), JsonDecodeError);
    // Equality follows Unicode equivalence: one code point for the accented letter equals e plus a
    // combining accent, although the bytes differ.
    EXPECT_EQ(WorkerVersion("caf\xC3\xA9"), WorkerVersion("cafe\xCC\x81"));
}

TEST(CapabilityState, RawValuesAreExact) {
    // These words are what the JSON holds, so changing one would make receipts already stored with
    // it unreadable.
    const std::pair<CapabilityState, const char*> table[] = {
        {CapabilityState::ready, "ready"},
        {CapabilityState::unavailable, "unavailable"},
        {CapabilityState::degraded, "degraded"},
        {CapabilityState::unknown, "unknown"},
    };
    for (const auto& [state, raw] : table) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(capabilityStateFromRaw(raw), state);
        EXPECT_EQ(capabilityStateFromJson(Json(raw)), state);
    }
    // Case counts. For an unknown word the raw lookup gives an empty result, while the JSON reader
    // throws.
    for (const char* other : {"Degraded", "READY", "offline", ""}) {
        EXPECT_FALSE(capabilityStateFromRaw(other)) << other;
        EXPECT_THROW(capabilityStateFromJson(Json(other)), JsonDecodeError) << other;
    }
}

TEST(NodeStatusReceipt, SortsByIdKeepingEqualIdsInOrder) {
    // The two git.status entries carry different versions, which makes their order after the sort
    // visible.
    const NodeStatusReceipt receipt(WorkerVersion("1.0"), NodeArchitecture::appleSilicon,
                                    {observation("tmux.send", CapabilityState::ready),
                                     observation("swift.test", CapabilityState::degraded, "6.0"),
                                     observation("git.status", CapabilityState::ready, "first"),
                                     observation("tmux.observe", CapabilityState::unknown),
                                     observation("git.status", CapabilityState::unavailable, "second")});
    std::vector<std::string> ids, versions;
    for (const auto& o : receipt.capabilities()) {
        ids.push_back(o.id.rawValue());
        versions.push_back(o.version.value_or("-"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"git.status", "git.status", "swift.test", "tmux.observe", "tmux.send"}));
    EXPECT_EQ(versions, (std::vector<std::string>{"first", "second", "6.0", "-", "-"}));

    // Enough observations that an unstable sort would reorder equal ids.
    std::vector<CapabilityObservation> many;
    const char* names[] = {"c.cap", "a.cap", "b.cap"};
    // (i * 7) % 3 runs 0, 1, 2 over and over, so each id gets 20 entries. The version is the
    // insertion number: a.cap gets 1, 4, 7, 10 and so on.
    for (int i = 0; i < 60; ++i) many.push_back(observation(names[(i * 7) % 3], CapabilityState::ready, std::to_string(i)));
    const NodeStatusReceipt large(WorkerVersion("1"), NodeArchitecture::unknown, many);
    // Comparing neighbours is enough: when each pair is in order, the whole list is.
    for (std::size_t i = 1; i < large.capabilities().size(); ++i) {
        const auto& before = large.capabilities()[i - 1];
        const auto& after = large.capabilities()[i];
        ASSERT_LE(before.id.rawValue(), after.id.rawValue());
        if (before.id == after.id) {
            // Compared as numbers, since as text "10" would come before "7".
            EXPECT_LT(std::stoi(*before.version), std::stoi(*after.version));
        }
    }
}

TEST(NodeStatusReceipt, JsonLeavesOutAbsentVersionsAndReadsAsStored) {
    const NodeStatusReceipt receipt(WorkerVersion("2.1"), NodeArchitecture::intel,
                                    {observation("tmux.send", CapabilityState::ready),
                                     observation("git.status", CapabilityState::degraded, "2.44")});
    // The constructor's sorted order is what gets written, so git.status comes first though it was
    // given second. An absent version leaves no key at all, not a null.
    EXPECT_EQ(writeJson(receipt.toJson()),
              R"({"workerVersion":{"value":"2.1"},"architecture":"x86_64","capabilities":[)"
              R"({"id":{"rawValue":"git.status"},"state":"degraded","version":"2.44"},)"
              R"({"id":{"rawValue":"tmux.send"},"state":"ready"}]})");
    EXPECT_EQ(NodeStatusReceipt::fromJson(parseJson(writeJson(receipt.toJson()))), receipt);

    // Stored out of order, with a version the rule refuses: read as it stands.
    const auto read = NodeStatusReceipt::fromJson(parseJson(
        R"({"workerVersion":{"value":"not valid"},"architecture":"unknown","capabilities":[)"
        R"({"id":{"rawValue":"z.last"},"state":"ready","version":null},{"id":{"rawValue":"a.first"},"state":"ready"}]})"));
    EXPECT_EQ(read.workerVersion().value(), "not valid");
    // The stored order survives because reading does not sort. A null version counts the same as a
    // missing one.
    EXPECT_EQ(read.capabilities().front().id.rawValue(), "z.last");
    EXPECT_FALSE(read.capabilities().front().version);

    // In turn: a state in the wrong case, an architecture in the wrong case, no architecture, and
    // an observation without an id. Unlike the version text, these are checked on reading.
    for (const char* bad : {
             R"({"workerVersion":{"value":"1"},"architecture":"arm64","capabilities":[{"id":{"rawValue":"a.b"},"state":"Ready"}]})",
             R"({"workerVersion":{"value":"1"},"architecture":"ARM64","capabilities":[]})",
             R"({"workerVersion":{"value":"1"},"capabilities":[]})",
             R"({"workerVersion":{"value":"1"},"architecture":"arm64","capabilities":[{"state":"ready"}]})",
         }) {
        EXPECT_THROW(NodeStatusReceipt::fromJson(parseJson(bad)), JsonDecodeError) << bad;
    }
}

}  // namespace
}  // namespace harbinode
