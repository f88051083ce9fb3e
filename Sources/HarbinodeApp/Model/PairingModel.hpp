#pragma once
// The model behind the Mac pairing screen: both sides of pairing two machines through the relay, and the
// "Take jobs" switch. The add side ("Add a Mac…") pairs this machine with one that will take its jobs; the
// take side ("Take jobs from a Mac…") shows a code, lets the owner allow what the coordinator asks for, writes
// the worker's pairing files and, while the switch is on, hands each relayed connection to the local SSH
// server. It lives on the main thread (Runtime/MainThread.hpp); the relay work runs in the background.
//
// The model has one question slot: a run that needs the owner's yes or no parks an OwnerQuestion there and
// shows the step with the buttons in the same main-thread turn, so a button shown with the step always finds
// its question; answer() resolves it. One pairing runs at a time: while either side's step is in progress a
// new run of either side is refused (the call returns false and changes nothing), so no question can ever
// wait behind another.
//
// Operations that wait take an optional `done`, run on the main thread once the operation has finished. None
// of them throws: the outcome is the final step.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Model/PairingStep.hpp"
#include "HarbinodeApp/Runtime/DedicatedThreads.hpp"
#include "HarbinodeApp/Runtime/OwnerQuestion.hpp"
#include "HarbinodeApp/Runtime/Property.hpp"
#include "HarbinodeApp/Services/Notifier.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class PairingModel {
public:
    using Step = PairingStep;
    using Done = std::function<void()>;

    static constexpr const char* kHostKeyPath = "/etc/ssh/ssh_host_ed25519_key.pub";
    static constexpr std::uint16_t kSSHPort = 22;
    static constexpr std::chrono::seconds kRemoteLoginProbeLimit{2};

    // The capabilities the pairing screen offers, in the order they are sent.
    static constexpr const char* kBuildAndTest = "swift-build-test";
    static constexpr const char* kObservePanes = "observe-panes";

    // Every pointer is required; systemPairingServices() (Services/SystemServices.hpp) gives the real ones.
    struct Services {
        std::shared_ptr<NetworkLoop> network;  // the relay, the relay worker and the readiness probe
        std::shared_ptr<Notifier> notifier;    // "A paired Mac connected"
        std::shared_ptr<Clock> clock;          // when a node was registered, the time in the job note
        std::string homeFolder;                // the worker's pairing files go under it (~/.harbinode, ~/.ssh)
        std::string agentPath;                 // the installed harbinode-agent beside the app's own program
        std::string loginName;                 // the account that takes jobs
        // This machine's name as the system reports it; absent when it reports none.
        std::function<std::optional<std::string>()> localName;
        Environment environment;  // the PATH tmux is looked up on
        std::string hostKeyPath = kHostKeyPath;
        // Where tmux is looked for when the PATH has none, in order.
        std::vector<std::string> tmuxFallbacks = {"/usr/local/bin/tmux", "/usr/bin/tmux"};
        std::uint16_t relayPort = kRelayPort;
        std::uint16_t sshPort = kSSHPort;
    };

    // The data folder is the menu-bar model's; a new node is shown by its load(). Throws std::invalid_argument
    // when a service is missing.
    PairingModel(MenuBarModel& menuBar, Services services);
    // Stops the runs and the relay worker; a waiting question is answered no.
    ~PairingModel();
    PairingModel(const PairingModel&) = delete;
    PairingModel& operator=(const PairingModel&) = delete;

    // --- State. A write of an equal value tells nobody. ---
    Property<Step> addStep;                       // the coordinator side
    Property<Step> takeStep;                      // the worker side
    Property<bool> acceptingJobs{false};          // "Take jobs" is on
    Property<std::optional<bool>> remoteLoginOn;  // the last probe of the local SSH port; absent before one
    Property<std::optional<bool>> tmuxFound;      // whether the last probe found tmux
    // The relay worker's last line and its time: a joined coordinator, the cause while it fails, and the
    // waiting line once the relay takes it again after a failure.
    Property<std::optional<std::string>> lastJobNote;

    const std::string& directory() const { return directory_; }
    // Whether a question waits for answer().
    bool questionWaiting() const { return decision_ != nullptr; }
    // False while either side's step is in progress: a new run would be refused.
    bool canStartPairing() const;

    // Resumes the waiting question with the owner's answer and clears the slot; with none waiting, nothing.
    void answer(bool yes);

    // --- Coordinator side ---
    // Pairs with the worker that shows `code`, asking for `capabilities` in their order; the owner's approval
    // key goes into the hello. On success the worker is registered (endpoint "<user>@<id>.relay") and the
    // menu-bar model reloaded before `done`. Returns false, calling `done` at once, when refused.
    bool addMac(const std::string& code, const std::vector<std::string>& capabilities,
                const CapabilityApprovalSigner& signer, Done done = {});

    // --- Worker side ---
    // Shows a fresh code and pairs with the coordinator that types it; on success writes the worker's files
    // and probes readiness before `done`. Returns false, calling `done` at once, when refused.
    bool startTakingJobs(Done done = {});
    // Sets remoteLoginOn (something accepts a TCP connection on 127.0.0.1:22 within 2 seconds) and tmuxFound.
    void checkRemoteLogin(Done done = {});
    // Stops the relay worker; when turned on, reads relay-pair and starts serving it ("Pair a Mac first."
    // and off when the file is missing or holds no pair id). The worker runs on a thread of its own; a
    // stopped one gives up its wait at the relay and ends promptly, and a coordinator the relay joins to it
    // as it stops never reaches SSH.
    void setAcceptingJobs(bool on);
    // Relay worker threads that have not ended yet: one while "Take jobs" is on, none soon after it is off.
    std::size_t relayWorkerThreads() const { return relayWorkers_.running(); }

    // This machine's id from its name: folded to ASCII, lower-cased, every run of other characters one "-",
    // no "-" at either end, at most 40 characters; "mac" when nothing is left.
    static std::string slug(std::string_view name);

private:
    enum class Side { add, take };

    Property<Step>& stepOf(Side side) { return side == Side::add ? addStep : takeStep; }
    // Main thread: parks the question and shows its step, in one turn.
    void ask(std::shared_ptr<OwnerQuestion> question, Side side, Step step);
    // From a run's background thread, touching the model only on the main thread and only while `alive`
    // holds: shows a step, or asks and waits for the answer (no when stopped or when the model is gone).
    static void showFromRun(PairingModel* model, std::weak_ptr<char> alive, Side side, Step step);
    static bool askFromRun(PairingModel* model, std::weak_ptr<char> alive, Side side, Step step,
                           std::stop_token stop);

    void finishAdd(std::exception_ptr failure);
    void finishTake(std::exception_ptr failure);
    std::string localName() const;
    std::string relayHost() const;

    MenuBarModel& menuBar_;
    const std::string directory_;
    Services services_;
    std::shared_ptr<OwnerQuestion> decision_;
    std::stop_source runs_;                       // every pairing run of this model
    std::optional<std::stop_source> acceptingTask_;  // the relay worker while "Take jobs" is on
    bool noteShowsProblem_ = false;                   // lastJobNote holds a relay worker's failure
    DedicatedThreads relayWorkers_;
    // Background work checks it on the main thread before touching the model.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    QObject lifetime_;
};

}  // namespace harbinode
