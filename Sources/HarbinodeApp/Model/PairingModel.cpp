/*
 * Pairs this machine with another one, either by typing the other's code or by showing its own,
 * and then runs the relay worker that takes jobs. A pairing run checks that neither side is busy,
 * moves its side's step, and does the handshake in the background. When the handshake needs the
 * owner, the run posts a question to the main thread and waits until answer() resolves it. The
 * result comes back to the main thread, which writes the pairing files only for a completed
 * pairing and then shows the last step. Background code reaches the model only through a weak
 * token that the destructor drops first.
 */
#include "HarbinodeApp/Model/PairingModel.hpp"

#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Records/JobNotice.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeCore/Transport/PairingFiles.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/TCPProbe.hpp"
#include "HarbinodePlatform/System/ExecutableFiles.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <stdexcept>
#include <utility>

namespace harbinode {

namespace {

constexpr const char* kNoMacToPair = "Pair a Mac first.";
constexpr const char* kDefaultName = "Mac";
constexpr std::size_t kMaximumSlugLength = 40;

// Callers may leave `done` empty, and calling an empty std::function would throw.
void finishWith(const PairingModel::Done& done) {
    if (done) done();
}

// Checked once at construction, so the rest of the model uses these services without testing them
// for null.
template <typename T>
void require(const T& service, const char* name) {
    if (!service) throw std::invalid_argument(std::string("The pairing model needs ") + name + ".");
}

// Spelled out instead of using std::isspace, whose answer depends on the locale and which is
// undefined for a negative char.
bool isAsciiWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The key type and the key of a host key line, the comment and the line break dropped.
std::string hostKeyWithoutComment(const std::string& line) {
    // For example, "ssh-ed25519 AAAA root@box" followed by a line break splits into three words
    // and comes back as "ssh-ed25519 AAAA".
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (isAsciiWhitespace(c)) {
            // Blanks in a row add no empty words. The clear() is needed because a moved-from
            // string has no specified content.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it when the text ends without a line break.
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() > 2) words.resize(2);
    std::string joined;
    for (const std::string& piece : words) joined += (joined.empty() ? "" : " ") + piece;
    return joined;
}

// Called inside the background run, so a missing or unreadable key becomes that run's failure and
// reaches the owner through finishTake().
std::string readHostKey(const std::string& path) {
    const auto text = readSafeFileIfExists(path, kNamedOneLineFileRule);
    if (!text) throw FileError("The SSH server's host key " + path + " does not exist; install openssh-server first.");
    return hostKeyWithoutComment(*text);
}

}  // namespace

// The menu bar model is held by reference and must outlive this one: addMac() reloads it after a
// pairing.
PairingModel::PairingModel(MenuBarModel& menuBar, Services services)
    : menuBar_(menuBar), directory_(menuBar.dataFolder()), services_(std::move(services)) {
    require(services_.network, "a network loop");
    require(services_.notifier, "a notifier");
    require(services_.clock, "a clock");
    require(services_.localName, "the machine's name");
}

PairingModel::~PairingModel() {
    alive_.reset();  // nothing queued for the main thread touches the model from here on
    // The handshakes and the questions they wait on share this stop source. The relay worker has
    // its own, so it is stopped separately below.
    runs_.request_stop();
    if (acceptingTask_) acceptingTask_->request_stop();
    // A run may still be waiting in OwnerQuestion::wait(), and once the model is gone nobody else
    // could answer it.
    if (decision_) decision_->resolve(false);
}

// Both sides are tested because they share the single question slot: a second run would push out
// the first one's question.
bool PairingModel::canStartPairing() const { return !addStep.get().inProgress() && !takeStep.get().inProgress(); }

// --- The question slot ------------------------------------------------------------------------------------------

void PairingModel::answer(bool yes) {
    // The slot is emptied before the question is resolved, so a second click finds nothing to
    // answer.
    auto waiting = std::move(decision_);
    decision_.reset();
    if (waiting) waiting->resolve(yes);
}

void PairingModel::ask(std::shared_ptr<OwnerQuestion> question, Side side, Step step) {
    // Runs never overlap, so the slot is empty here; a question that still waited would be answered no
    // rather than left waiting forever.
    if (decision_) decision_->resolve(false);
    decision_ = std::move(question);
    // Shown only after the question is stored, so a subscriber that answers as soon as the step
    // changes finds it in the slot.
    stepOf(side).set(std::move(step));
}

// --- Coordinator side -------------------------------------------------------------------------------------------

bool PairingModel::addMac(const std::string& code, const std::vector<std::string>& capabilities,
                          const CapabilityApprovalSigner& signer, Done done) {
    // False means only that no run was begun because one is under way. A start that fails early
    // still returns true, with its reason in the step, and `done` runs in each case.
    if (!canStartPairing()) {
        finishWith(done);
        return false;
    }
    addStep.set(Step::connecting());

    // A code that is not one fails here, before anything touches the network.
    std::optional<PairingCode> parsed;
    PairingIdentity me;
    try {
        parsed = PairingCode(code);
        me.macID = NodeConnection::localNodeID(directory_);
        me.displayName = localName();
        me.sshPublicKey = SSHDevelopmentIdentityStore(directory_ + "/dev-ssh.key").openSSHPublicKey();
        me.approvalPublicKey = signer.publicKeyRepresentation();
    } catch (...) {
        finishAdd(std::current_exception());
        finishWith(done);
        return true;
    }

    // Taken on the main thread and copied into the run, so the background code need not read the
    // model for it.
    const PairingRelay relay{relayHost(), services_.relayPort};
    // Everything the handshake needs is captured by copy. `this` is only handed on to askFromRun()
    // and showFromRun(), which use it on the main thread after checking the token. The token is
    // captured weakly, since a strong copy would keep it valid after the destructor has dropped
    // it.
    auto run = [this, alive = std::weak_ptr<char>(alive_), typed = parsed->description(), me, capabilities, relay,
                network = services_.network, stop = runs_.get_token()] {
        CoordinatorPairingHandshake::Prompts prompts;
        prompts.confirmNumber = [this, alive, stop](const std::string& number, const PairingHello& worker) {
            const bool match = askFromRun(this, alive, Side::add, Step::confirmCheck(number, worker.displayName), stop);
            // The answered question must leave the screen while the handshake goes on, so the step
            // returns to connecting.
            if (match) showFromRun(this, alive, Side::add, Step::connecting());
            return match;
        };
        return CoordinatorPairingHandshake::run(typed, me, capabilities, relay, *network, prompts, stop);
    };
    runInBackground(&lifetime_, std::move(run), [this, done](BackgroundResult<CoordinatorPairingResult> result) {
        if (!result.succeeded()) {
            finishAdd(result.error());
            return finishWith(done);
        }
        const CoordinatorPairingResult& outcome = result.value();
        // This end and the declined one return before any pairing file is applied.
        if (outcome.end == PairingEnd::numbersDiffer) {
            addStep.set(Step::numbersDiffered());
            return finishWith(done);
        }
        if (outcome.end == PairingEnd::declined) {
            addStep.set(Step::failed(outcome.worker.displayName + " declined."));
            return finishWith(done);
        }
        std::optional<Node> node;
        try {
            // The capabilities come from the handshake's outcome, not from the list this call was
            // given.
            node = CoordinatorPairingFiles(directory_, services_.clock)
                       .apply(outcome.worker, outcome.pairID, outcome.capabilities);
        } catch (...) {
            finishAdd(std::current_exception());
            return finishWith(done);
        }
        addStep.set(Step::finished("Added " + node->displayName() + ". It takes jobs while its Harbinode is open."));
        // `done` waits for the reload, so that whoever runs it finds the list of nodes read again
        // after the pairing.
        menuBar_.load([done] { finishWith(done); });
    });
    return true;
}

void PairingModel::finishAdd(std::exception_ptr failure) {
    // An unreachable relay gets its own advice, because a new code would not help there. Other
    // failures end with asking for a new code.
    if (const auto relay = relayUnreachable(failure, relayHost())) {
        addStep.set(Step::failed(*relay + " Check this Mac's network connection, then try again."));
        return;
    }
    addStep.set(Step::failed("Couldn't add the Mac: " + describeFailure(failure) +
                             " Ask the other Mac for a new code and try again."));
}

// --- Worker side ------------------------------------------------------------------------------------------------

bool PairingModel::startTakingJobs(Done done) {
    if (!canStartPairing()) {
        finishWith(done);
        return false;
    }
    std::optional<PairingCode> code;
    try {
        // This side makes the code and the other side types it, so nothing is parsed here. Failing
        // to make one is reported like a failed run.
        code = PairingCode::random();
    } catch (...) {
        finishTake(std::current_exception());
        finishWith(done);
        return true;
    }
    takeStep.set(Step::showingCode(code->description()));

    // The two fallbacks differ: without a machine name, the login name "builder" gives the id
    // "builder" but the display name "Mac".
    const std::optional<std::string> machineName = services_.localName();
    PairingIdentity me;
    me.macID = slug(machineName.value_or(services_.loginName));
    me.displayName = machineName.value_or(kDefaultName);
    me.username = services_.loginName;
    me.agentPath = services_.agentPath;

    const PairingRelay relay{relayHost(), services_.relayPort};
    // The lambda is mutable because it fills in the host key itself, which keeps that file read
    // off the main thread.
    auto run = [this, alive = std::weak_ptr<char>(alive_), code = *code, me, relay, hostKeyPath = services_.hostKeyPath,
                network = services_.network, stop = runs_.get_token()]() mutable {
        me.sshPublicKey = readHostKey(hostKeyPath);
        WorkerPairingHandshake::Prompts prompts;
        prompts.confirmNumber = [this, alive, stop](const std::string& number, const PairingHello& coordinator) {
            return askFromRun(this, alive, Side::take, Step::confirmCheck(number, coordinator.displayName), stop);
        };
        prompts.allowOffer = [this, alive, stop](const PairingOffer& offer, const PairingHello& coordinator) {
            return askFromRun(this, alive, Side::take, Step::approveCapabilities(coordinator.displayName, offer.capabilities),
                              stop);
        };
        // The id travels with the result because the files must be written with the same id the
        // coordinator was told.
        return std::pair{WorkerPairingHandshake::run(code, me, relay, *network, prompts, stop), me.macID};
    };
    runInBackground(
        &lifetime_, std::move(run),
        [this, done](BackgroundResult<std::pair<WorkerPairingResult, std::string>> result) {
            if (!result.succeeded()) {
                finishTake(result.error());
                return finishWith(done);
            }
            const auto& [outcome, workerID] = result.value();
            if (outcome.end == PairingEnd::numbersDiffer) {
                takeStep.set(Step::numbersDiffered());
                return finishWith(done);
            }
            if (outcome.end == PairingEnd::declined) {
                // The text holds because the worker's pairing files are applied only further down.
                takeStep.set(Step::failed("Declined. Nothing was changed on this Mac."));
                return finishWith(done);
            }
            try {
                WorkerPairingFiles(services_.homeFolder, services_.agentPath)
                    .apply(outcome.coordinator, workerID, outcome.pairID, outcome.allowed);
            } catch (...) {
                finishTake(std::current_exception());
                return finishWith(done);
            }
            takeStep.set(Step::finished("Paired with " + outcome.coordinator.displayName +
                                        ". Turn on Take jobs below when you want its work."));
            // `done` is handed on and runs after the probe, when both readiness properties have
            // been set.
            checkRemoteLogin(done);
        });
    return true;
}

void PairingModel::finishTake(std::exception_ptr failure) {
    // As in finishAdd(), a relay that cannot be reached is told apart, so the owner checks the
    // network first.
    if (const auto relay = relayUnreachable(failure, relayHost())) {
        takeStep.set(Step::failed(*relay + " Check this Mac's network connection, then show a new pairing code."));
        return;
    }
    takeStep.set(
        Step::failed("Couldn't pair: " + describeFailure(failure) + " Show a new pairing code and try again."));
}

void PairingModel::checkRemoteLogin(Done done) {
    // Copies of the settings are captured instead of `this`, so the probe can finish even if the
    // model goes away meanwhile.
    auto probe = [network = services_.network, port = services_.sshPort, environment = services_.environment,
                  fallbacks = services_.tmuxFallbacks] {
        // True means that something accepts connections on this machine's SSH port; no login is
        // tried.
        const bool listening = acceptsTCPConnections(*network, "127.0.0.1", port, kRemoteLoginProbeLimit);
        // One hit is enough: if the environment does not lead to tmux but one of the fallback
        // paths is an executable file, the result is true.
        bool tmux = ExecutableLocator::locate("tmux", environment).has_value();
        for (const std::string& path : fallbacks) tmux = tmux || isExecutableFile(path);
        return std::pair{listening, tmux};
    };
    runInBackground(&lifetime_, std::move(probe), [this, done](BackgroundResult<std::pair<bool, bool>> result) {
        // The probe never throws; were it to, both read as not ready.
        const auto [listening, tmux] = result.succeeded() ? result.value() : std::pair{false, false};
        remoteLoginOn.set(listening);
        tmuxFound.set(tmux);
        finishWith(done);
    });
}

void PairingModel::setAcceptingJobs(bool on) {
    // Turning on while already on also stops the earlier worker first. The property goes false
    // here and true only at the very end, so each early return leaves it off.
    if (acceptingTask_) acceptingTask_->request_stop();
    acceptingTask_.reset();
    acceptingJobs.set(false);
    if (!on) return;

    // Read only now: a relay worker already running keeps the pair id it was started with.
    std::optional<RelayPairing> pairing;
    try {
        // A missing file leaves `pairing` empty, and one that cannot be read or used throws; both
        // end in the same note. The text is trimmed because the file's line may end in a line
        // break.
        if (const auto text = readSafeFileIfExists(directory_ + "/relay-pair", kOneLineFileRule))
            pairing = RelayPairing(relayHost(), services_.relayPort, trimWhitespaceAndNewlines(*text));
    } catch (...) {
        pairing.reset();
    }
    if (!pairing) {
        lastJobNote.set(std::string(kNoMacToPair));
        return;
    }

    // A new source for each start, because a stop source that was once asked to stop cannot be
    // reused.
    std::stop_source task;
    const RelayWorker::Log log = [this, alive = std::weak_ptr<char>(alive_)](const std::string& line) {
        // The worker calls this from its own thread, while the note and the notice belong to the
        // main thread. No context object is passed, so the token check is what protects a model
        // that is gone.
        runOnMainThread(nullptr, [this, alive, line] {
            if (alive.expired()) return;
            const Timestamp now = services_.clock->now();
            lastJobNote.set(line + " \u00B7 " + formatShortTime(now));
            // The joined line has replaced any problem text, so a later waiting report must leave
            // it alone.
            noteShowsProblem_ = false;
            services_.notifier->post(JobNotice::workerConnected(now), Uuid::random().upperString());
        });
    };
    // A failing relay worker says why in the note, as the command line does; once the relay takes it again the
    // note says it waits there. Without a failure the note keeps its last joined line.
    const std::string waitingLine = RelayWorker::waitingLine(*pairing);
    const RelayWorker::Report report = [this, alive = std::weak_ptr<char>(alive_), waitingLine](
                                           const RelayWorkerState& state) {
        runOnMainThread(nullptr, [this, alive, state, waitingLine] {
            if (alive.expired()) return;
            const bool failing = state.kind == RelayWorkerState::Kind::failing;
            // For the reports failing, waiting, waiting, the note shows the problem, then the
            // waiting line, and the third report changes nothing.
            if (!failing && !noteShowsProblem_) return;
            lastJobNote.set((failing ? state.problem : waitingLine) + " \u00B7 " +
                            formatShortTime(services_.clock->now()));
            noteShowsProblem_ = failing;
        });
    };
    try {
        // The worker gets copies and no pointer to the model; only the guarded `log` and `report`
        // lead back to it.
        relayWorkers_.start([pairing = *pairing, sshPort = services_.sshPort, network = services_.network, log, report,
                             stop = task.get_token()] {
            RelayWorker::serve(pairing, sshPort, log, stop, *network, report);
        });
    } catch (...) {
        lastJobNote.set(describeFailure(std::current_exception()));
        return;
    }
    // Copies of a stop source share one state, so a later request_stop() on this member reaches
    // the token the worker holds.
    acceptingTask_ = task;
    acceptingJobs.set(true);
}

// --- Helpers ----------------------------------------------------------------------------------------------------

void PairingModel::showFromRun(PairingModel* model, std::weak_ptr<char> alive, Side side, Step step) {
    // The pointer may dangle by the time this runs, so the token is checked first. Check and use
    // cannot be split by the destructor as long as the model is destroyed on the main thread too.
    runOnMainThread(nullptr, [model, alive, side, step = std::move(step)]() mutable {
        if (alive.expired()) return;
        model->stepOf(side).set(std::move(step));
    });
}

bool PairingModel::askFromRun(PairingModel* model, std::weak_ptr<char> alive, Side side, Step step,
                              std::stop_token stop) {
    // Shared by the waiting run and the main thread, so it lives until both have let go of it.
    auto question = std::make_shared<OwnerQuestion>();
    runOnMainThread(nullptr, [model, alive, question, side, step = std::move(step)]() mutable {
        // With the model gone nobody will see the question, so it is answered no and the run does
        // not hang.
        if (alive.expired()) return question->resolve(false);
        model->ask(question, side, std::move(step));
    });
    // Must not be reached on the main thread: that thread has to show the question and take the
    // answer.
    return question->wait(stop);
}

std::string PairingModel::localName() const { return services_.localName().value_or(kDefaultName); }

// Worked out again on each call, while a run or relay worker keeps the host it was started with.
std::string PairingModel::relayHost() const { return relayHostInDataFolder(directory_); }

std::string PairingModel::slug(std::string_view name) {
    const std::string folded = asciiTransliterated(name);
    std::string id;
    // Remembers that something other than a letter or digit was passed. The dash is written only
    // when another letter or digit follows, so there is none at the start and a row of such
    // characters gives one. " Build Box #2!" becomes "build-box-2".
    bool separated = false;
    for (char c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (separated && !id.empty()) id += '-';
            separated = false;
            id += c;
        } else {
            separated = true;
        }
    }
    // The cut may end on "-", which the id rule allows.
    if (id.size() > kMaximumSlugLength) id.resize(kMaximumSlugLength);
    // A name without a usable letter or digit, such as "!!!", would otherwise give an empty id.
    return id.empty() ? "mac" : id;
}

}  // namespace harbinode
