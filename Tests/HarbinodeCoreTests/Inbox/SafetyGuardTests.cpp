/*
 * Checks the gate that commands pass before they run: a checker program named dcg is started, its
 * JSON answer becomes a receipt, and an unusable answer becomes an error. The tests put a shell
 * script in its place on a private PATH, so real processes, pipes and time limits are exercised.
 * On top sits an adapter that turns a tmux command into text, asks a guard about it and lets only
 * an allow decision through.
 */
#include "HarbinodeCore/Inbox/SafetyGuard.hpp"
#include "Support/Fakes/ManualClock.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

namespace fs = std::filesystem;

// Receipts carry the time they were made; with the clock held at this instant, whole receipts can
// be compared.
const Timestamp kGuardNow = *parseISO8601("2026-03-01T12:00:00Z");
const harbinode::testing::ManualClock kClock(kGuardNow);

// A private PATH holding one fake `dcg`, a shell script the test writes.
struct FakeChecker {
    ScratchFolder scratch;
    SystemProcessRunner runner;

    // The scratch bin folder comes first, so the script there is found before a system program of
    // the same name, while /usr/bin and /bin supply cat and sleep to it. ARGS_FILE tells scripts
    // that record their arguments where to write.
    Environment environment() const {
        return {{"PATH", scratch.file("bin") + ":/usr/bin:/bin"}, {"ARGS_FILE", scratch.file("args")}};
    }

    // Replaces the previous script, so one FakeChecker can serve many cases in turn. The mode is
    // set after writing because a checker that is not executable is treated as missing.
    void install(const std::string& body) {
        const std::string path = scratch.file("bin/dcg");
        writeWholeFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The script prints `output` exactly (from a file, so no quoting gets in the way).
    void answering(const std::string& output, const std::string& before = "", const std::string& after = "") {
        writeWholeFile(scratch.file("answer"), output);
        install(before + "\ncat '" + scratch.file("answer") + "'\n" + after);
    }

    SafetyReceipt check(const std::string& command = "rm -rf build") {
        return DcgSafetyGuard(runner, environment(), kClock).check(command);
    }

    // Turns the expected exception into a value that tests can compare. Only SafetyGuardError is
    // caught; another type escapes and fails the test.
    SafetyGuardError failure(const std::string& command = "rm -rf build") {
        try {
            check(command);
        } catch (const SafetyGuardError& error) {
            return error;
        }
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned. Callers here expect an unavailable error, so this blocked one fails their
        // comparison too.
        ADD_FAILURE() << "the check passed";
        return SafetyGuardError::blocked("none");
    }
};

// A guard the adapter tests drive directly.
class ScriptedGuard : public SafetyGuard {
public:
    explicit ScriptedGuard(SafetyReceipt receipt) : receipt_(std::move(receipt)) {}
    SafetyReceipt check(const std::string& command) const override {
        asked.push_back(command);
        return receipt_;
    }
    // check is const, so the log must be mutable. It grows in call order and is never cleared.
    mutable std::vector<std::string> asked;

private:
    SafetyReceipt receipt_;
};

class FailingGuard : public SafetyGuard {
public:
    SafetyReceipt check(const std::string&) const override { throw SafetyGuardError::unavailable("dcg"); }
};

// Pane ID 7 is what appears as %7 in the expected command texts; session, window and index do not
// appear there.
TmuxPane paneWithID() { return TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(1), TmuxPaneID(7)); }

TEST(SafetyGuardError, DescriptionsCarryTheText) {
    EXPECT_EQ(SafetyGuardError::unavailable("dcg").description(), "Safety provider unavailable: dcg");
    EXPECT_EQ(SafetyGuardError::blocked("core.git:reset-hard").description(),
              "Command blocked by safety policy: core.git:reset-hard");
    EXPECT_NE(SafetyGuardError::blocked("dcg"), SafetyGuardError::unavailable("dcg"));
}

TEST(SafetyReceipt, JsonLeavesOutAbsentOptionals) {
    const SafetyReceipt bare{"dcg", SafetyDecision::allow, std::nullopt, std::nullopt, kGuardNow};
    EXPECT_EQ(writeJson(bare.toJson(DateForm::iso8601)),
              R"({"provider":"dcg","decision":"allow","generatedAt":"2026-03-01T12:00:00Z"})");
    const SafetyReceipt full{"dcg", SafetyDecision::block, "rule", "why", kGuardNow};
    // The JSON does not name its date form, so the reader has to be given the one used for
    // writing.
    EXPECT_EQ(SafetyReceipt::fromJson(full.toJson(DateForm::number), DateForm::number), full);
    EXPECT_THROW(SafetyReceipt::fromJson(parseJson(R"({"provider":"dcg","decision":"maybe","generatedAt":0})"),
                                         DateForm::number),
                 JsonDecodeError);
}

TEST(DcgSafetyGuard, RunsTheCheckerWithFourArgumentsAndNoShell) {
    FakeChecker fake;
    // The script ends each argument with a NUL, which cannot occur inside an argument, so one
    // argument holding a newline can be told apart from two.
    fake.answering(R"({"decision":"allow"})", R"(printf '%s\0' "$@" > "$ARGS_FILE")");
    // A shell would expand $(id), strip quotes and split at the semicolon and &&. The text
    // arriving byte for byte as one argument shows that none took part.
    const std::string command = "echo \"$(id)\"; rm -rf '/tmp/x y' && true\nsecond line";
    EXPECT_EQ(fake.check(command), (SafetyReceipt{"dcg", SafetyDecision::allow, std::nullopt, std::nullopt, kGuardNow}));
    // The explicit length is needed because a string built from a plain literal stops at the first
    // NUL. With their NULs the arguments take 5, 9 and 5 bytes, which makes 19; changing an
    // argument means changing this number.
    EXPECT_EQ(readWholeFile(fake.scratch.file("args")), std::string("test\0--format\0json\0", 19) + command + '\0');
}

TEST(DcgSafetyGuard, AnswersBecomeReceiptsOrErrors) {
    struct Case {
        const char* output;
        std::optional<SafetyReceipt> receipt;  // absent: the error below
        const char* error;
    };
    const auto receipt = [](SafetyDecision decision, std::optional<std::string> rule,
                            std::optional<std::string> explanation) {
        return std::optional<SafetyReceipt>(SafetyReceipt{"dcg", decision, std::move(rule), std::move(explanation), kGuardNow});
    };
    const char* invalid = "dcg returned invalid JSON";
    const char* noDecision = "dcg returned no decision";
    // ruleID and explanation win over rule_id and reason, and a null falls back to the second
    // name. A missing, null or unknown decision gives the no-decision error, and so does the word
    // unavailable. Empty output, a wrong type, a value that is not an object or trailing text
    // gives the invalid-JSON error. The one wrong type that passes is rule_id 5 beside a usable
    // ruleID, where the fallback is not needed.
    const std::vector<Case> cases{
        {R"({"decision":"ALLOW"})", receipt(SafetyDecision::allow, std::nullopt, std::nullopt), nullptr},
        {R"({"decision":"Allowed","other":[1,{"x":2}]})", receipt(SafetyDecision::allow, std::nullopt, std::nullopt), nullptr},
        {"  {\"decision\":\"allow\"}\n", receipt(SafetyDecision::allow, std::nullopt, std::nullopt), nullptr},
        {R"({"decision":"deny","rule_id":"core.git:reset-hard","reason":"destroys work"})",
         receipt(SafetyDecision::block, "core.git:reset-hard", "destroys work"), nullptr},
        {R"({"decision":"BLOCKED","ruleID":"a","rule_id":"b","explanation":"x","reason":"y"})",
         receipt(SafetyDecision::block, "a", "x"), nullptr},
        {R"({"decision":"block","ruleID":null,"rule_id":"b","explanation":null,"reason":"y"})",
         receipt(SafetyDecision::block, "b", "y"), nullptr},
        {R"({"decision":"block","ruleID":"a","rule_id":5})", receipt(SafetyDecision::block, "a", std::nullopt), nullptr},
        {R"({"decision":"maybe"})", std::nullopt, noDecision},
        {R"({"decision":"unavailable"})", std::nullopt, noDecision},
        {R"({})", std::nullopt, noDecision},
        {R"({"decision":null})", std::nullopt, noDecision},
        {"", std::nullopt, invalid},
        {R"({"decision":1})", std::nullopt, invalid},
        {R"({"decision":"allow","ruleID":7})", std::nullopt, invalid},
        {R"({"decision":"allow","reason":false})", std::nullopt, invalid},
        {R"([{"decision":"allow"}])", std::nullopt, invalid},
        {R"("allow")", std::nullopt, invalid},
        {R"({"decision":"allow"} and more)", std::nullopt, invalid},
        {R"({"decision":"allow"}{"decision":"allow"})", std::nullopt, invalid},
    };
    FakeChecker fake;
    for (const Case& c : cases) {
        fake.answering(c.output);
        if (c.receipt) {
            EXPECT_EQ(fake.check(), *c.receipt) << c.output;
        } else {
            EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable(c.error)) << c.output;
        }
    }
}

TEST(DcgSafetyGuard, StandardErrorSharesThePipeAndTheExitStatusIsIgnored) {
    FakeChecker fake;
    // The message lands in the same stream ahead of the JSON, so the output as a whole no longer
    // parses although the answer itself is valid.
    fake.answering(R"({"decision":"allow"})", "echo 'loading rules' >&2");
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg returned invalid JSON"));
    fake.answering(R"({"decision":"allow"})", "", "echo done >&2");
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg returned invalid JSON"));
    // A non-zero exit with a readable answer still counts: the decision comes from the output
    // alone.
    fake.answering(R"({"decision":"allow"})", "", "exit 3");
    EXPECT_EQ(fake.check().decision, SafetyDecision::allow);
    // $$ is the script's own process, so it dies by a signal after cat has finished, and the block
    // it printed is still used.
    fake.answering(R"({"decision":"block","ruleID":"r"})", "", "kill -9 $$");
    EXPECT_EQ(fake.check().ruleID, "r");
}

TEST(DcgSafetyGuard, MissingOrUnstartableChecker) {
    FakeChecker fake;
    // This holds only while /usr/bin and /bin contain no dcg, since both stay on the PATH.
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg"));  // nothing on the PATH

    // This script would answer allow if it ran, so the unavailable error shows that it was not
    // started.
    writeWholeFile(fake.scratch.file("bin/dcg"), "#!/bin/sh\necho '{\"decision\":\"allow\"}'\n");
    fs::permissions(fake.scratch.file("bin/dcg"), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg"));  // not executable: not found

    writeWholeFile(fake.scratch.file("bin/dcg"), "#!/no/such/interpreter\n");
    fs::permissions(fake.scratch.file("bin/dcg"), fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg"));  // cannot be started
}

TEST(DcgSafetyGuard, OutputIsBoundedAt64KiB) {
    FakeChecker fake;
    const std::string answer = R"({"decision":"allow"})";
    // The answer takes 20 bytes, so 65516 spaces bring the output to exactly 65536, the largest
    // size accepted. Spaces may follow JSON, so only the size is tested.
    fake.answering(answer + std::string(65536 - answer.size(), ' '));
    EXPECT_EQ(fake.check().decision, SafetyDecision::allow);
    fake.answering(answer + std::string(65537 - answer.size(), ' '));
    EXPECT_EQ(fake.failure(), SafetyGuardError::unavailable("dcg printed more than 64 KiB."));
    EXPECT_EQ(fake.failure().description(), "Safety provider unavailable: dcg printed more than 64 KiB.");
}

// Takes at least ten seconds of real time. With exec, sleep takes over the script's own process,
// so stopping that process leaves no child that holds the pipe open.
TEST(DcgSafetyGuard, ACheckerThatNeverExitsIsCutOffAfterTenSeconds) {
    FakeChecker fake;
    // It has already printed a valid answer: without an exit it still does not count.
    fake.answering(R"({"decision":"allow"})", "", "exec sleep 60");
    // The steady clock is needed because kClock stands still and a change of system time must not
    // disturb the bounds.
    const auto started = std::chrono::steady_clock::now();
    const SafetyGuardError error = fake.failure();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error, SafetyGuardError::unavailable("dcg did not answer within 10 seconds."));
    EXPECT_EQ(error.description(), "Safety provider unavailable: dcg did not answer within 10 seconds.");
    // The lower bound shows that the full wait was granted; the upper one, well below the 60
    // seconds of sleep, shows that the guard did not wait for the script to finish.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(GuardedTmuxAdapter, AsksAboutTheExactArgumentLists) {
    // Sending text takes two tmux calls, the literal text (-l) and then Enter (C-m), and the guard
    // sees both joined with &&. The -- ends the options, so text starting with a dash is not read
    // as one.
    const TmuxCommand send(paneWithID(), TmuxOperation::send("make test"));
    EXPECT_EQ(GuardedTmuxAdapter::commandText(send), "send-keys -l -t %7 -- make test && send-keys -t %7 C-m");
    EXPECT_EQ(GuardedTmuxAdapter::commandText(TmuxCommand(paneWithID(), TmuxOperation::interrupt())),
              "send-keys -t %7 C-c");
    EXPECT_EQ(GuardedTmuxAdapter::commandText(TmuxCommand(paneWithID(), TmuxOperation::snapshot())), "");

    const SafetyReceipt allowed{"dcg", SafetyDecision::allow, "safe", std::nullopt, kGuardNow};
    const ScriptedGuard guard(allowed);
    EXPECT_EQ(GuardedTmuxAdapter(guard).check(send), allowed);
    // The adapter has to ask this very object and not a copy, or the log would be empty. A single
    // entry means both calls are judged together.
    EXPECT_EQ(guard.asked, std::vector<std::string>{"send-keys -l -t %7 -- make test && send-keys -t %7 C-m"});
}

TEST(GuardedTmuxAdapter, AnythingButAllowIsBlocked) {
    const TmuxCommand command(paneWithID(), TmuxOperation::interrupt());
    struct Case {
        SafetyReceipt receipt;
        SafetyGuardError expected;
    };
    // The error names the rule if there is one and otherwise the fixed word dcg: the third receipt
    // comes from another provider and still gives dcg. The explanation is dropped. An unavailable
    // decision is refused like a block, so an undecided check does not let a command through.
    const std::vector<Case> cases{
        {{"dcg", SafetyDecision::block, "core.git:reset-hard", "destroys work", kGuardNow},
         SafetyGuardError::blocked("core.git:reset-hard")},
        {{"dcg", SafetyDecision::block, std::nullopt, "why", kGuardNow}, SafetyGuardError::blocked("dcg")},
        {{"other", SafetyDecision::unavailable, std::nullopt, std::nullopt, kGuardNow}, SafetyGuardError::blocked("dcg")},
    };
    for (const Case& c : cases) {
        const ScriptedGuard guard(c.receipt);
        try {
            GuardedTmuxAdapter(guard).check(command);
            // Reached only if check returns, so a missing exception fails the test instead of
            // passing silently.
            ADD_FAILURE() << "allowed";
        } catch (const SafetyGuardError& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    // The guard's own failure passes through unchanged.
    const FailingGuard failing;
    try {
        GuardedTmuxAdapter(failing).check(command);
        ADD_FAILURE() << "allowed";
    } catch (const SafetyGuardError& error) {
        EXPECT_EQ(error, SafetyGuardError::unavailable("dcg"));
    }
}

TEST(GuardedTmuxAdapter, OverTheRealCheckerProcess) {
    FakeChecker fake;
    fake.answering(R"({"decision":"deny","rule_id":"tmux.interrupt"})", R"(printf '%s\0' "$@" > "$ARGS_FILE")");
    // On a deny this guard returns a block receipt and does not throw; the adapter turns the
    // receipt into the error caught below.
    const DcgSafetyGuard guard(fake.runner, fake.environment(), kClock);
    try {
        GuardedTmuxAdapter(guard).check(TmuxCommand(paneWithID(), TmuxOperation::interrupt()));
        ADD_FAILURE() << "allowed";
    } catch (const SafetyGuardError& error) {
        EXPECT_EQ(error.description(), "Command blocked by safety policy: tmux.interrupt");
    }
    EXPECT_EQ(readWholeFile(fake.scratch.file("args")), std::string("test\0--format\0json\0", 19) + "send-keys -t %7 C-c" + '\0');
}

}  // namespace
}  // namespace harbinode
