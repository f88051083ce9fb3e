// The model's state: what a load fills, who is told, and what a check of a node leaves behind.
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <map>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::diagnosticOutput;
using testing::exited;
using testing::ModelFixture;
using testing::node;
using testing::runEventsFor;
using testing::runEventsUntil;

// Counts the notifications of every observed property.
struct Counters {
    // Each callback captures this, so a Counters must stay where it was built and not be copied or
    // moved while it is subscribed.
    explicit Counters(MenuBarModel& model) {
        watch("thisNode", model.thisNode);
        watch("nodes", model.nodes);
        watch("manifests", model.manifests);
        watch("problems", model.problems);
        watch("checking", model.checking);
        watch("pending", model.pending);
        watch("isSending", model.isSending);
        watch("progress", model.progress);
        watch("lastPlanNote", model.lastPlanNote);
        watch("receipts", model.receipts);
    }
    template <typename P>
    void watch(const std::string& name, P& property) {
        // The entry starts at zero so that a property nobody has told yet is still known to
        // reset() and told().
        counts[name] = 0;
        subscriptions.push_back(property.subscribe([this, name] { ++counts[name]; }));
    }
    // Only the named properties were told, that many times; every other one was not.
    std::map<std::string, int> told() const {
        std::map<std::string, int> nonZero;
        // Silent properties are left out, so a test compares against the full expected map and an
        // unexpected notification fails it too.
        for (const auto& [name, count] : counts)
            if (count > 0) nonZero[name] = count;
        return nonZero;
    }
    void reset() {
        for (auto& [name, count] : counts) count = 0;
    }

    std::map<std::string, int> counts;
    // Declared after counts and therefore destroyed first, before the map that the callbacks write
    // to.
    std::vector<Subscription> subscriptions;
};

// The id must be a well-formed UUID, because the parse result is dereferenced directly. Tests vary
// the title and finishedAt to tell receipts apart and to order them.
SignedJobReceipt signedReceipt(const std::string& id, const std::string& title, Timestamp finishedAt) {
    JobReceipt receipt(*Uuid::parse(id), title, "coordinator", "Studio", std::nullopt, true, "All tests passed", {},
                       finishedAt, std::nullopt, std::nullopt);
    return SignedJobReceipt(receipt, Bytes(32, 1), Bytes(64, 2));
}

class MenuBarModelTest : public ModelFixture {};

TEST_F(MenuBarModelTest, LoadsTellOnlyWhatChanged) {
    make();
    // Subscribed only after make() has returned, so nothing told while the model was being set up
    // is counted.
    Counters counters(*model);
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));  // this machine's script fails
    EXPECT_TRUE(counters.told().empty());
    EXPECT_TRUE(model->nodes.get().empty());
    EXPECT_TRUE(model->receipts.get().empty());

    // These writes go straight to the stores, so the observed lists do not show them until the
    // next load.
    model->registry().registerNode(node("studio", "Studio"));
    model->registry().registerNode(node("atlas", "Atlas"));
    model->receiptStore().save(signedReceipt("00000000-0000-4000-8000-000000000001", "Build atlas", 800000000.0),
                               "00000000-0000-4000-8000-000000000001");
    processes->scriptLocal(exited(0, diagnosticOutput("coordinator")));
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    // Two nodes were registered but nodes is told once: the load publishes the list as a whole.
    // The properties it had no news for stay out of the map.
    EXPECT_EQ(counters.told(), (std::map<std::string, int>{{"nodes", 1}, {"receipts", 1}, {"thisNode", 1}}));
    ASSERT_EQ(model->nodes.get().size(), 2u);
    EXPECT_EQ(model->nodes.get()[0].displayName(), "Atlas");  // by display name
    ASSERT_TRUE(model->thisNode.get());
    EXPECT_EQ(model->thisNode.get()->host, "coordinator");
    // The script prints no time, so the stamp comes from the model's clock, which stands still
    // here.
    EXPECT_EQ(model->thisNode.get()->generatedAt, clock->now());

    counters.reset();
    // Nothing in the stores has changed and this machine has already been read, so a repeated load
    // has to be silent.
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    EXPECT_TRUE(counters.told().empty());

    // Writes of equal values are silent on every property but pending.
    model->progress.set(std::nullopt);
    model->isSending.set(false);
    model->checking.set({});
    EXPECT_TRUE(counters.told().empty());
    // Both writes store the value already there, yet each one is told, giving 2 where the other
    // properties gave none.
    model->pending.set(std::nullopt);
    model->pending.set(std::nullopt);
    EXPECT_EQ(counters.told(), (std::map<std::string, int>{{"pending", 2}}));
}

TEST_F(MenuBarModelTest, ThisMachineIsReadUntilOnceReadInTheBackground) {
    make();
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    // Nothing was scripted, so the run exits with 1. A failed run still counts, and thisNode stays
    // empty, which makes the next load try again.
    EXPECT_EQ(processes->localRunCount(), 1);
    EXPECT_FALSE(model->thisNode.get());

    processes->scriptLocal(exited(0, "host\tcoordinator\n"));  // too short: malformed
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    EXPECT_EQ(processes->localRunCount(), 2);
    EXPECT_FALSE(model->thisNode.get());

    // Two loads at once share one run of the script.
    processes->scriptLocal(exited(0, diagnosticOutput("coordinator")));
    int finished = 0;
    // The second load starts before the event loop has been driven again, while the first is still
    // unfinished. The run count then goes from 2 to 3, not 4, and both callbacks still run.
    model->load([&] { ++finished; });
    model->load([&] { ++finished; });
    ASSERT_TRUE(runEventsUntil([&] { return finished == 2; }));
    EXPECT_EQ(processes->localRunCount(), 3);
    ASSERT_TRUE(model->thisNode.get());

    // This answer is never taken: once thisNode is filled, a load does not run the script again,
    // so the count stays at 3 and the host stays "coordinator".
    processes->scriptLocal(exited(0, diagnosticOutput("elsewhere")));
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    EXPECT_EQ(processes->localRunCount(), 3);
    EXPECT_EQ(model->thisNode.get()->host, "coordinator");
    // The runner notes the thread of each request it gets, so the two flags together show that no
    // run blocked the main thread.
    EXPECT_TRUE(processes->offMainThread.load());
    EXPECT_FALSE(processes->onMainThread.load());
}

TEST_F(MenuBarModelTest, ReceiptsAreNewestFirstAndEqualTimesKeepTheOrderTheyWereSaved) {
    {
        // Saved one second apart; the store's own key order differs from the order of saving.
        Timestamp savedAt = 800000000.0;
        // The clock callback refers to savedAt, which is declared first and so outlives the store.
        // The inner block closes the store before make() lets the model read the data folder.
        SignedReceiptStore store(data + "/signed-receipts.json", [&] { return savedAt += 1; });
        const struct {
            const char* id;
            const char* title;
            Timestamp finishedAt;
        } saved[] = {
            {"00000000-0000-4000-8000-00000000000D", "oldest", 100},
            {"00000000-0000-4000-8000-00000000000C", "tie saved first", 200},
            {"00000000-0000-4000-8000-00000000000A", "tie saved second", 200},
            {"00000000-0000-4000-8000-00000000000F", "newest", 300},
            {"00000000-0000-4000-8000-00000000000B", "tie saved third", 200},
        };
        for (const auto& s : saved) store.save(signedReceipt(s.id, s.title, s.finishedAt), s.id);
    }
    make();
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    std::vector<std::string> titles;
    for (const auto& receipt : model->receipts.get()) titles.push_back(receipt.receipt().title());
    // Finish times give 300, then the three at 200, then 100. The ties were saved as C, A, B by
    // the last digit of their ids; sorting them by id would give A, B, C and put "tie saved first"
    // last.
    EXPECT_EQ(titles, (std::vector<std::string>{"newest", "tie saved first", "tie saved second", "tie saved third",
                                                "oldest"}));
}

TEST_F(MenuBarModelTest, AFailedCheckKeepsTheEarlierManifestUntilTheNextSuccess) {
    const Node studio = node("studio", "Studio", "builder@studio.local");
    make();
    Counters counters(*model);
    // With the gate open, checks in this test pass straight through and take their scripted
    // answers in turn.
    processes->openGate();

    processes->scriptRemote("builder@studio.local", exited(0, diagnosticOutput("studio", "12")));
    ASSERT_TRUE(wait([&](auto done) { model->check(studio, done); }));
    ASSERT_EQ(model->manifests.get().count("studio"), 1u);
    // A copy, not a reference, because later checks change the map and this value is compared
    // after the failure.
    const MachineManifest first = model->manifests.get().at("studio");
    EXPECT_EQ(first.os, "12");
    EXPECT_TRUE(model->problems.get().empty());
    EXPECT_TRUE(model->checking.get().empty());
    // checking is told when the node enters the set and again when it leaves. problems was empty
    // and stays so, which is not told.
    EXPECT_EQ(counters.told(), (std::map<std::string, int>{{"checking", 2}, {"manifests", 1}}));

    // 255 is the status ssh itself uses for a connection error. Its error text must not reach the
    // user, who gets the advice expected below.
    processes->scriptRemote("builder@studio.local", exited(255, "", "ssh: connect to host studio.local port 22: No route to host"));
    ASSERT_TRUE(wait([&](auto done) { model->check(studio, done); }));
    EXPECT_EQ(model->problems.get(),
              (std::map<std::string, std::string>{
                  {"studio",
                   "Can't reach Studio. Check that Harbinode is open there and its SSH server is on, then check again."}}));
    EXPECT_EQ(model->manifests.get().at("studio"), first);

    processes->scriptRemote("builder@studio.local", exited(0, diagnosticOutput("studio", "13")));
    ASSERT_TRUE(wait([&](auto done) { model->check(studio, done); }));
    EXPECT_TRUE(model->problems.get().empty());
    EXPECT_EQ(model->manifests.get().at("studio").os, "13");
    // Three checks made exactly three ssh runs, so the failed one was not retried.
    EXPECT_EQ(processes->destinations, std::vector<std::string>(3, "builder@studio.local"));
    EXPECT_FALSE(processes->onMainThread.load());

    // A check of an endpoint SSH must not see is refused before anything runs, and is shown like any other.
    const Node odd = node("odd", "Odd", "-oProxyCommand=touch /tmp/x");
    ASSERT_TRUE(wait([&](auto done) { model->check(odd, done); }));
    EXPECT_EQ(model->problems.get().count("odd"), 1u);
    // ssh would read an endpoint that starts with a dash as an option. The count is still 3, so
    // the runner was never called for it.
    EXPECT_EQ(processes->destinations.size(), 3u);
}

TEST_F(MenuBarModelTest, TheFirstOfTwoChecksOfOneNodeToFinishEndsItsChecking) {
    const Node studio = node("studio", "Studio");
    const Node atlas = node("atlas", "Atlas");
    make();
    // Which studio check takes "12" and which takes "13" depends on the threads, so the test
    // asserts only that a manifest exists.
    processes->scriptRemote("builder@studio", exited(0, diagnosticOutput("studio", "12")));
    processes->scriptRemote("builder@studio", exited(0, diagnosticOutput("studio", "13")));
    int finished = 0;
    model->check(studio, [&] { ++finished; });
    model->check(studio, [&] { ++finished; });
    model->check(atlas, [&] { ++finished; });
    // checking is a set of ids, so the two studio checks share a single entry.
    EXPECT_EQ(model->checking.get(), (std::set<std::string>{"atlas", "studio"}));

    // Waiting until all three are held at the gate ensures that none has finished before exactly
    // one is let through.
    ASSERT_TRUE(processes->letOneThroughWhenWaiting(3));
    ASSERT_TRUE(runEventsUntil([&] { return finished == 1; }));
    // Which of the three went first is up to the threads; the first studio one clears studio either way.
    if (model->checking.get().count("atlas") == 0) {
        // Atlas went first, so both checks still held are for studio, and whichever passes next is
        // the first studio one to finish.
        ASSERT_TRUE(processes->letOneThroughWhenWaiting(2));
        ASSERT_TRUE(runEventsUntil([&] { return finished == 2; }));
    }
    // The other studio check is still held at the gate here, yet the id is already gone from
    // checking.
    EXPECT_EQ(model->checking.get().count("studio"), 0u);
    EXPECT_EQ(model->manifests.get().count("studio"), 1u);

    processes->openGate();
    ASSERT_TRUE(runEventsUntil([&] { return finished == 3; }));
    EXPECT_TRUE(model->checking.get().empty());
    EXPECT_EQ(model->problems.get().count("atlas"), 1u);  // nothing scripted for it: unreachable
}

TEST_F(MenuBarModelTest, NothingArrivesAfterTheModelIsGone) {
    make();
    bool finished = false;
    model->check(node("studio", "Studio"), [&] { finished = true; });
    // The gate is still shut, so the check cannot have been answered by the time the model is
    // destroyed.
    model.reset();
    processes->openGate();
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // in which a late callback would show.
    runEventsFor(300ms);
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace harbinode
