// Owner authentication through polkit, against an authority of ours on a private bus.
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"
#include "Support/Desktop/EventLoop.hpp"
#include "Support/Desktop/FakePolkitAuthority.hpp"
#include "Support/Desktop/PrivateBus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::FakePolkitAuthority;
using testing::PrivateBus;
using testing::runEventsFor;
using testing::runEventsUntil;
using Answer = FakePolkitAuthority::Answer;

// Asks once and drives the loop until the answer; counts how often the completion ran.
struct Question {
    // A list instead of a single value, so that a completion that runs twice can be told from one
    // that runs once.
    std::vector<OwnerAuthentication> answers;
    // Set when the completion runs inside authenticate itself, before that call has returned to
    // its caller.
    bool answeredBeforeReturn = false;

    // If the limit passes without an answer, the constructor does not fail; answers just stays
    // empty. Callers therefore have to check the list before they use its first entry.
    Question(OwnerAuthenticator& authenticator, std::chrono::milliseconds limit = 10s) {
        bool returned = false;
        authenticator.authenticate("approve one Harbinode action on Studio", [&](OwnerAuthentication outcome) {
            if (!returned) answeredBeforeReturn = true;
            answers.push_back(outcome);
        });
        // Has to come before the loop runs, or every answer delivered by the loop would count as
        // early.
        returned = true;
        runEventsUntil([&] { return !answers.empty(); }, limit);
        runEventsFor(100ms);  // a second completion would show here
    }
};

TEST(PolkitOwnerAuthenticator, OnlyAnAuthorizedAnswerConfirms) {
    // Declined covers a refusal, a dismissal and a cancelled request; unavailable covers the cases
    // in which no usable decision came back. Only one row may confirm.
    const struct {
        Answer answer;
        OwnerAuthentication expected;
    } cases[] = {
        {Answer::authorized, OwnerAuthentication::confirmed},
        {Answer::notAuthorized, OwnerAuthentication::declined},
        {Answer::dismissed, OwnerAuthentication::declined},
        {Answer::cancelledError, OwnerAuthentication::declined},
        {Answer::challenge, OwnerAuthentication::unavailable},      // no agent to ask
        {Answer::unknownAction, OwnerAuthentication::unavailable},  // policy file not installed
        {Answer::malformed, OwnerAuthentication::unavailable},
    };
    PrivateBus bus;
    FakePolkitAuthority authority(bus.address(), Answer::authorized);
    // One authenticator serves all the rows, so no outcome may carry over. The confirming row
    // comes first: a confirmation that was kept would fail the row after it.
    PolkitOwnerAuthenticator authenticator(bus.address());
    for (const auto& c : cases) {
        authority.setAnswer(c.answer);
        Question question(authenticator);
        SCOPED_TRACE(describe(c.expected));
        ASSERT_EQ(question.answers.size(), 1u);
        EXPECT_EQ(question.answers[0], c.expected);
        EXPECT_FALSE(question.answeredBeforeReturn);
    }
}

TEST(PolkitOwnerAuthenticator, AsksForOurActionForThisProcessWithInteraction) {
    PrivateBus bus;
    FakePolkitAuthority authority(bus.address(), Answer::authorized);
    PolkitOwnerAuthenticator authenticator(bus.address());
    // Asked twice through the same authenticator so that the cancellation ids of two questions can
    // be compared.
    Question first(authenticator);
    Question second(authenticator);

    const auto calls = authority.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].actionID, "com.quarn.harbinode.approve");
    EXPECT_EQ(calls[0].subjectKind, "system-bus-name");
    // Polkit identifies this kind of subject by its name on the bus. It must equal the sender of
    // the call, which shows that the authenticator asks about its own connection and no other.
    EXPECT_EQ(calls[0].subject, (std::map<std::string, std::string>{{"name", calls[0].sender}}));
    EXPECT_EQ(calls[0].flags, 1u);  // the agent may ask the owner
    EXPECT_TRUE(calls[0].details.empty());
    EXPECT_FALSE(calls[0].cancellationID.empty());
    // The id is what a later cancellation refers to. If two questions shared one, cancelling the
    // first could end the second.
    EXPECT_NE(calls[0].cancellationID, calls[1].cancellationID);
}

TEST(PolkitOwnerAuthenticator, FailsClosedWithoutPolkit) {
    PrivateBus bus;  // nobody owns org.freedesktop.PolicyKit1
    PolkitOwnerAuthenticator withoutAuthority(bus.address());
    Question noAuthority(withoutAuthority);
    // Comparing the whole list also checks that the completion ran exactly once.
    EXPECT_EQ(noAuthority.answers, std::vector<OwnerAuthentication>{OwnerAuthentication::unavailable});

    PolkitOwnerAuthenticator withoutBus("unix:path=/nonexistent/harbinode-test-bus");
    Question noBus(withoutBus);
    EXPECT_EQ(noBus.answers, std::vector<OwnerAuthentication>{OwnerAuthentication::unavailable});
    // Even when there is no bus to connect to, the failure is reported through the event loop and
    // not from within authenticate, so callers see one order of events in every case.
    EXPECT_FALSE(noBus.answeredBeforeReturn);
}

TEST(PolkitOwnerAuthenticator, AQuestionLeftUnansweredIsCancelledAndFails) {
    PrivateBus bus;
    FakePolkitAuthority authority(bus.address(), Answer::noAnswer);
    // The authenticator's own limit of 500 ms lies far below the 10 s that Question waits, so the
    // answer must come from the authenticator giving up.
    PolkitOwnerAuthenticator authenticator(bus.address(), kOwnerApprovalAction, 500ms);
    Question question(authenticator);
    EXPECT_EQ(question.answers, std::vector<OwnerAuthentication>{OwnerAuthentication::unavailable});
    // The cancellation may reach the authority after the completion has run, so it gets a wait of
    // its own.
    ASSERT_TRUE(runEventsUntil([&] { return !authority.cancellations().empty(); }, 5s));
    EXPECT_EQ(authority.cancellations(), std::vector<std::string>{authority.calls().at(0).cancellationID});
}

}  // namespace
}  // namespace harbinode
