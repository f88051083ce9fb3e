/*
 * Checks the text rules for idempotency keys and the gate that lets a request with a given key run
 * once. For one key the path is begin, which answers execute, then complete, which stores a
 * receipt that later begins replay. Both calls also compare the request, so reusing a key for
 * different work is reported instead of being mixed up with the first. The gate keeps state
 * between calls, so the order of the expectations inside a test matters.
 */
#include "HarbinodeCore/Capabilities/CapabilityRequestIdempotencyGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

namespace harbinode {
namespace {

using Gate = CapabilityRequestIdempotencyGate<std::string, int>;
using Begin = CapabilityRequestBeginDecision<int>::Kind;
using Completion = CapabilityRequestCompletionDecision;

// The default text lets repeated calls to key() mean the same key within a test.
CapabilityRequestIdempotencyKey key(std::string text = "job-1") { return CapabilityRequestIdempotencyKey(text); }

TEST(CapabilityRequestIdempotencyKey, RulesOnBytes) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Together the rows describe the rule: 1 to 128 characters, starting with a letter or digit,
    // then letters, digits, ".", "-" or "_", with no two dots in a row. A single trailing dot is
    // fine, so "a." passes and "ab.." fails.
    const std::vector<Case> cases = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a", true},
        {"7", true},
        {"a.b-c_d", true},
        {"-a", false},
        {".a", false},
        {"_a", false},
        {"a..b", false},
        {"ab..", false},
        {"a.", true},
        {"a-", true},
        {"a b", false},
        {"a/b", false},
        {"caf\u00e9", false},
        {"a\n", false},
        {"A1.b2-C3_d4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CapabilityRequestIdempotencyKey::isValid(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(CapabilityRequestIdempotencyKey(c.text).rawValue(), c.text);
        } else {
            EXPECT_THROW(CapabilityRequestIdempotencyKey{c.text}, CapabilityRequestIdempotencyKeyError) << c.text;
        }
    }
    EXPECT_EQ(key("Ab"), key("Ab"));
    EXPECT_NE(key("Ab"), key("ab"));  // no case change
    // Building the set needs hashing that agrees with equality; the duplicate "a" collapses,
    // leaving two keys.
    const std::unordered_set<CapabilityRequestIdempotencyKey> keys = {key("a"), key("a"), key("b")};
    EXPECT_EQ(keys.size(), 2u);
    const std::unordered_set<CapabilityRequestIdempotencyKeyError> errors = {CapabilityRequestIdempotencyKeyError(),
                                                                             CapabilityRequestIdempotencyKeyError()};
    EXPECT_EQ(errors.size(), 1u);
}

TEST(CapabilityRequestIdempotencyGate, BeginAnswersByStateAndRequest) {
    Gate gate;
    // This first begin claims the key. The next two answers depend on that claim and on "build"
    // being the stored request.
    EXPECT_EQ(gate.begin(key(), "build").kind, Begin::execute);
    EXPECT_EQ(gate.begin(key(), "build").kind, Begin::inFlight);
    EXPECT_EQ(gate.begin(key(), "test").kind, Begin::collision);
    EXPECT_EQ(gate.begin(key("job-2"), "test").kind, Begin::execute);  // keys are independent

    EXPECT_EQ(gate.complete(key(), "build", 1), Completion::recorded);
    const auto replay = gate.begin(key(), "build");
    EXPECT_EQ(replay.kind, Begin::replay);
    EXPECT_EQ(replay.receipt, 1);
    EXPECT_EQ(gate.begin(key(), "test").kind, Begin::collision);
}

TEST(CapabilityRequestIdempotencyGate, CompleteAnswersByStateAndRequest) {
    Gate gate;
    // Never begun: nothing is stored, so a later begin still executes.
    EXPECT_EQ(gate.complete(key(), "build", 1), Completion::unknownKey);
    // A refused completion must not create an entry, or the begin below would not get execute.
    EXPECT_EQ(gate.count(), 0u);
    EXPECT_EQ(gate.begin(key(), "build").kind, Begin::execute);

    // A different request leaves the key in flight.
    EXPECT_EQ(gate.complete(key(), "test", 1), Completion::requestMismatch);
    EXPECT_EQ(gate.begin(key(), "build").kind, Begin::inFlight);

    EXPECT_EQ(gate.complete(key(), "build", 1), Completion::recorded);
    EXPECT_EQ(gate.complete(key(), "build", 2), Completion::alreadyCompleted);
    // The request is compared even after completion, so a different one gets a mismatch and not
    // alreadyCompleted.
    EXPECT_EQ(gate.complete(key(), "test", 3), Completion::requestMismatch);
    // The first receipt stays.
    EXPECT_EQ(gate.begin(key(), "build").receipt, 1);
}

TEST(CapabilityRequestIdempotencyGate, ConcurrentBeginsExecuteOnce) {
    Gate gate;
    std::atomic<int> executes{0};
    std::atomic<int> inFlight{0};
    std::vector<std::thread> threads;
    // Eight threads each try the same 200 keys with the same request, 1600 begins in all. Nothing
    // is completed, so one begin per key executes and the other seven find it in flight, giving
    // 200 and 1400.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                const auto decision = gate.begin(key("k" + std::to_string(round)), "same");
                if (decision.kind == Begin::execute) ++executes;
                if (decision.kind == Begin::inFlight) ++inFlight;
            }
        });
    }
    // The threads use the gate and counters by reference, so they must finish before the totals
    // are read and the locals are destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(executes.load(), 200);
    EXPECT_EQ(inFlight.load(), 7 * 200);
}

}  // namespace
}  // namespace harbinode
