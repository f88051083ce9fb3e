// An approval is spent once per worker, whatever agent process carries it, and approved lines typed into one
// pane at once never merge: the whole road to a worker (sshd running the built agent as the forced command, tmux
// behind it), straight to port 22 and through the TLS test relay, inside a private network.
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"
#include "Support/WorkerRoad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::kTestWorkerID;
using testing::readWholeFile;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::WorkerRoad;

const char* const kConsumed = "Capability approval ticket rejected: alreadyConsumed.";

// One session of the worker's tmux, made for the test and ended with it.
class RoadSession {
public:
    explicit RoadSession(WorkerRoad& road) : road_(road), name_("once-" + Uuid::random().lowerString().substr(0, 8)) {
        const auto ensured = send(TmuxOperation::ensureSession());
        EXPECT_EQ(rawValue(ensured.state), "completed") << ensured.message << "\n" << road.server().log();
    }
    ~RoadSession() { road_.server().runAsAccount({"/usr/bin/tmux", "kill-session", "-t", "=" + name_}); }

    const std::string& name() const { return name_; }
    std::string sourceID() const { return NodeConnection::localNodeID(road_.coordinatorFolder()); }

    // Through the coordinator's connection: a new approval every call.
    TmuxCommandAcknowledgement send(TmuxOperation operation, const std::string& window = "main") const {
        return road_.connection().send(operation, name_, window, std::nullopt, std::nullopt, sourceID(),
                                       CapabilityApprovalSigner(testOwnerApprovalKey()));
    }
    // One approved envelope to present as often as a test likes.
    TmuxCommandEnvelope typing(const std::string& line) const {
        const TmuxCommand command(TmuxPane(TmuxSessionID(name_), TmuxWindowID("main"), std::nullopt, std::nullopt),
                                  TmuxOperation::send(line));
        return issueApprovedEnvelope(command, tmuxCapabilityRequest(command, false), sourceID(), kTestWorkerID,
                                     CapabilityApprovalSigner(testOwnerApprovalKey()), "road-", nowTimestamp());
    }

    // The pane's lines, its history included.
    std::vector<std::string> lines(const std::string& window = "main") const {
        const ProcessResult capture = road_.server().runAsAccount(
            {"/usr/bin/tmux", "capture-pane", "-p", "-J", "-S", "-", "-t", "=" + name_ + ":=" + window});
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < capture.output.size()) {
            const std::size_t end = std::min(capture.output.find('\n', start), capture.output.size());
            result.push_back(capture.output.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    // Waits (10 s at most) until the pane shows each output as often as asked, then a moment longer, so a late
    // extra run would still show; answers how often each shows. An output counts on a row that ends with it: a
    // line typed while the previous command still ran is echoed ahead of that command's output on the same row,
    // while two lines merged into one command would print one output in the middle of a row.
    std::vector<long> settle(const std::vector<std::pair<std::string, long>>& wanted, const std::string& window = "main") const {
        const auto counts = [&] {
            const auto all = lines(window);
            std::vector<long> found;
            for (const auto& [output, _] : wanted) {
                found.push_back(std::count_if(all.begin(), all.end(), [&](const std::string& row) {
                    const std::size_t end = row.find_last_not_of(' ') + 1;
                    return end >= output.size() && row.compare(end - output.size(), output.size(), output) == 0;
                }));
            }
            return found;
        };
        std::vector<long> expected;
        for (const auto& [_, times] : wanted) expected.push_back(times);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (counts() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(500ms);
        return counts();
    }

private:
    WorkerRoad& road_;
    std::string name_;
};

std::vector<Uuid> spentIDs(WorkerRoad& road) {
    std::vector<Uuid> ids;
    const std::string path = road.server().account().home + "/.harbinode/" + SpentApprovalStore::kFileName;
    for (const auto& entry : SpentApprovalStore::decode(readWholeFile(path))) ids.push_back(entry.id);
    return ids;
}

bool holds(const std::vector<Uuid>& ids, const TmuxCommandEnvelope& envelope) {
    return std::find(ids.begin(), ids.end(), envelope.signedApproval->approval.id) != ids.end();
}

// One frame presented twice, then by 50 agents at once: it runs once; a fresh approval of the same line runs.
void presentTheSameFrameAgain(WorkerRoad& road) {
    RoadSession session(road);
    const std::string marker = "M" + Uuid::random().lowerString().substr(0, 6);
    const std::string line = "echo " + marker + "-$((40+2))";
    const std::string output = marker + "-42";

    const TmuxCommandEnvelope once = session.typing(line);
    const auto first = road.present(once);
    EXPECT_EQ(rawValue(first.state), "accepted") << first.message;
    const auto again = road.present(once);
    EXPECT_EQ(rawValue(again.state), "blocked");
    EXPECT_EQ(again.message, kConsumed);
    const TmuxCommandEnvelope fresh = session.typing(line);
    const auto renewed = road.present(fresh);
    EXPECT_EQ(rawValue(renewed.state), "accepted") << renewed.message;

    const std::string crowdMarker = "C" + Uuid::random().lowerString().substr(0, 6);
    const TmuxCommandEnvelope crowd = session.typing("echo " + crowdMarker + "-$((40+2))");
    std::vector<std::future<TmuxCommandAcknowledgement>> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(std::async(std::launch::async, [&] { return road.present(crowd); }));
    int accepted = 0;
    int consumed = 0;
    for (auto& call : calls) {
        try {
            const auto ack = call.get();
            if (rawValue(ack.state) == "accepted") ++accepted;
            if (ack.message == kConsumed) ++consumed;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a call did not reach the agent: " << error.what();
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(consumed, 49);

    EXPECT_EQ(session.settle({{output, 2}, {crowdMarker + "-42", 1}}), (std::vector<long>{2, 1}))
        << "the pane ran a spent approval";
    const auto ids = spentIDs(road);
    EXPECT_TRUE(holds(ids, once) && holds(ids, fresh) && holds(ids, crowd));
}

class SpentApprovalRoad : public ::testing::Test {
protected:
    void SetUp() override { HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason()); }
};

TEST_F(SpentApprovalRoad, OneFrameRunsOnceStraightToSshd) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::direct);
    presentTheSameFrameAgain(road);
}

TEST_F(SpentApprovalRoad, OneFrameRunsOnceThroughTheRelay) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::relayed);
    presentTheSameFrameAgain(road);
}

TEST_F(SpentApprovalRoad, TwentyApprovedLinesSentAtOnceEachRunAsTheirOwn) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::direct);
    RoadSession session(road);
    const std::string marker = "L" + Uuid::random().lowerString().substr(0, 6);
    std::vector<std::future<TmuxCommandAcknowledgement>> sends;
    for (int i = 0; i < 20; ++i) {
        sends.push_back(std::async(std::launch::async, [&, i] {
            return session.send(TmuxOperation::send("echo " + marker + "-$((1000+" + std::to_string(i) + "))"));
        }));
    }
    for (auto& send : sends) {
        const auto ack = send.get();
        EXPECT_EQ(rawValue(ack.state), "accepted") << ack.message;
    }
    // Each line's own output, once; a merged line would print something else or nothing.
    std::vector<std::pair<std::string, long>> outputs;
    for (int i = 0; i < 20; ++i) outputs.push_back({marker + "-" + std::to_string(1000 + i), 1});
    const auto counts = session.settle(outputs);
    EXPECT_EQ(counts, std::vector<long>(20, 1));
    if (counts != std::vector<long>(20, 1)) {
        std::string pane;
        for (const auto& line : session.lines()) pane += line + "\n";
        ADD_FAILURE() << "the pane shows:\n" << pane;
    }
}

}  // namespace
}  // namespace harbinode
