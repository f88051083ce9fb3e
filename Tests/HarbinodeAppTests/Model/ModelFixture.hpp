#pragma once
// A menu-bar model over a scratch data folder, with every outside effect in the test's hands: the diagnostic
// script and SSH answer from scripts (git is real), load reports, notices, speech, the folder dialog, the
// clock, owner authentication, the secret store and the routes to workers are fakes. The test drives the
// main-thread loop.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Model/Planner.hpp"
#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "Support/Desktop/EventLoop.hpp"
#include "Support/Fakes/FakeLoadReportSource.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/Fakes/ManualClock.hpp"
#include "Support/Fakes/RecordingNotificationCenter.hpp"
#include "Support/Fakes/RecordingSpeaker.hpp"
#include "Support/Fakes/ScriptedFolderChooser.hpp"
#include "Support/Fakes/ScriptedLanguageModel.hpp"
#include "Support/Fakes/ScriptedNodeRoutes.hpp"
#include "Support/Fakes/ScriptedOwnerAuthenticator.hpp"
#include "Support/GitRepository.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace harbinode::testing {

// What the diagnostic script prints, for a catalog without tools.
inline std::string diagnosticOutput(const std::string& host, const std::string& os = "12") {
    return "host\t" + host + "\nos\t" + os + "\narch\tx86_64\ndisk_kb\t1000000\n";
}

inline ProcessResult exited(int status, std::string output = "", std::string errorOutput = "") {
    ProcessResult result;
    result.launched = true;
    result.exited = true;
    result.exitStatus = status;
    result.output = std::move(output);
    result.errorOutput = std::move(errorOutput);
    return result;
}

// /bin/zsh (this machine's manifest) takes the scripted answers in order, then fails. /usr/bin/ssh (a check)
// waits until the test lets one through, then takes the next answer scripted for its destination. /usr/bin/git runs for real.
class ScriptedProcesses final : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override {
        if (!isMainThread()) offMainThread = true;
        else onMainThread = true;
        if (request.executable == "/usr/bin/git") {
            ProcessRequest bounded = request;
            bounded.timeout = std::chrono::seconds(30);
            return SystemProcessRunner().run(bounded);
        }
        std::unique_lock lock(mutex_);
        if (request.executable == "/bin/zsh") {
            ++localRuns;
            if (localAnswers.empty()) return exited(1, "", "zsh: the script failed");
            ProcessResult answer = localAnswers.front();
            localAnswers.pop_front();
            return answer;
        }
        // The destination comes right before the script.
        const std::string destination =
            request.arguments.size() >= 2 ? request.arguments[request.arguments.size() - 2] : "";
        destinations.push_back(destination);
        ++waiting_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return permits_ > 0; })) {
            --waiting_;
            return exited(255, "", "ssh: the test never let this check through");
        }
        --permits_;
        --waiting_;
        auto& answers = remoteAnswers[destination];
        if (answers.empty()) return exited(255, "", "ssh: connect to host port 22: Connection refused");
        ProcessResult answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Lets one waiting check through once `count` checks are waiting (bounded).
    bool letOneThroughWhenWaiting(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; })) return false;
        ++permits_;
        changed_.notify_all();
        return true;
    }
    void openGate() {
        std::lock_guard lock(mutex_);
        permits_ = 1000;
        changed_.notify_all();
    }
    void scriptLocal(ProcessResult answer) {
        std::lock_guard lock(mutex_);
        localAnswers.push_back(std::move(answer));
    }
    // The next answer for that destination; one without answers is refused.
    void scriptRemote(const std::string& destination, ProcessResult answer) {
        std::lock_guard lock(mutex_);
        remoteAnswers[destination].push_back(std::move(answer));
    }
    int localRunCount() const {
        std::lock_guard lock(mutex_);
        return localRuns;
    }

    std::atomic<bool> onMainThread{false};
    std::atomic<bool> offMainThread{false};
    std::vector<std::string> destinations;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ProcessResult> localAnswers;
    std::map<std::string, std::deque<ProcessResult>> remoteAnswers;
    int localRuns = 0;
    std::size_t waiting_ = 0;
    std::size_t permits_ = 0;
};

// Real programs with HOME in a scratch folder, every run bounded.
class ScratchHomeRunner final : public ProcessRunner {
public:
    explicit ScratchHomeRunner(std::string home) : home_(std::move(home)) {}
    ProcessResult run(const ProcessRequest& request) override {
        ProcessRequest bounded = request;
        auto environment = currentEnvironment();
        environment["HOME"] = home_;
        bounded.environment = environment;
        bounded.timeout = std::chrono::seconds(60);
        return SystemProcessRunner().run(bounded);
    }

private:
    std::string home_;
};

inline Node node(const std::string& id, const std::string& displayName, const std::string& endpoint = "") {
    return Node(id, displayName, endpoint.empty() ? "builder@" + id : endpoint, WorkRole::builder, {});
}

// A healthy report: plugged in, cool, `load` per core on 8 cores, plenty of disk.
inline NodeLoadReport report(double loadPerCore = 0.1, std::int64_t freeDisk = 200'000'000'000,
                            NodeLoadReport::Heat heat = NodeLoadReport::Heat::nominal) {
    return NodeLoadReport(heat, false, std::nullopt, loadPerCore * 8, 8, 0, freeDisk, 800'000'000.0);
}

class ModelFixture : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::string data = scratch.file("data");
    std::shared_ptr<ScriptedProcesses> processes = std::make_shared<ScriptedProcesses>();
    std::shared_ptr<FakeLoadReportSource> loads = std::make_shared<FakeLoadReportSource>();
    std::shared_ptr<RecordingNotificationCenter> center = std::make_shared<RecordingNotificationCenter>();
    std::shared_ptr<RecordingSpeaker> speaker = std::make_shared<RecordingSpeaker>();
    std::shared_ptr<ScriptedFolderChooser> chooser = std::make_shared<ScriptedFolderChooser>();
    std::shared_ptr<LanguageModel> languageModel = std::make_shared<UnavailableLanguageModel>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedOwnerAuthenticator> authenticator = std::make_shared<ScriptedOwnerAuthenticator>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<ScriptedNodeRoutes> routes = std::make_shared<ScriptedNodeRoutes>();
    std::unique_ptr<MenuBarModel> model;

    ModelFixture() { std::filesystem::create_directories(data); }

    MenuBarModel::Services services() {
        MenuBarModel::Services s;
        s.processes = processes;
        s.toolCatalog = {};
        s.loadReports = loads;
        s.notifier = std::make_shared<Notifier>(center);
        s.speaker = speaker;
        s.folderChooser = chooser;
        s.languageModel = languageModel;
        s.clock = clock;
        s.authenticator = authenticator;
        s.secrets = secrets;
        s.routes = routes;
        return s;
    }
    MenuBarModel& make() {
        model = std::make_unique<MenuBarModel>(data, services());
        // The stores are read in the background; tests reach into them once they are.
        EXPECT_TRUE(wait([&](MenuBarModel::Done done) { model->afterStoresRead(done); }));
        return *model;
    }
    // Pairs the nodes in targets.json (before the model is made) and loads them.
    MenuBarModel& makeWithNodes(const std::vector<Node>& paired) {
        PersistentNodeRegistry registry(data + "/targets.json");
        for (const Node& n : paired) registry.registerNode(n);
        make();
        processes->scriptLocal(exited(0, diagnosticOutput("coordinator")));
        EXPECT_TRUE(wait([&](MenuBarModel::Done done) { model->load(done); }));
        return *model;
    }

    // Starts an operation and drives the loop until its `done` has run (bounded).
    bool wait(const std::function<void(MenuBarModel::Done)>& start) {
        bool finished = false;
        start([&finished] { finished = true; });
        return runEventsUntil([&] { return finished; }, std::chrono::seconds(20));
    }

    // A remembered git checkout with one commit.
    std::string checkout(GitRepository& repository) {
        repository.git({"commit", "-q", "--allow-empty", "-m", "first"});
        return repository.path();
    }
};

// The separator between the parts of a status line.
inline const std::string kDot = " \u00B7 ";

// A worker's host key as a pairing shows it, and what a pairing says when the two sides' numbers differ.
inline constexpr const char* kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g";
inline constexpr const char* kNumbersDiffered =
    "Stopped, and nothing was paired. Start again with a new code. If the numbers differ again, someone else may "
    "be on the connection.";

}  // namespace harbinode::testing
