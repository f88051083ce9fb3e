/*
 * Pairs iPhones with this Mac, serves each stored phone over a link of its own, and applies the
 * yes or no a phone sends to the menu-bar model's pending action. addPhone() runs the handshake in
 * the background, parks its questions for answer(), stores the phone and calls start(), which
 * hands serve() the stored phones that have no link. A link reaches the model only through the
 * main thread, where snapshot() gathers what the phone shows and handle() checks its decisions.
 * Link and question callbacks test a weak pointer to alive_ there before they touch the model.
 */
#include "HarbinodeApp/Model/PhoneModel.hpp"

#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodeCore/PhoneLink/PhoneLinkServer.hpp"
#include "HarbinodeCore/PhoneLink/PhonesStore.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace harbinode {

namespace {

constexpr const char* kNotAllowed = "That iPhone asked for something Harbinode does not allow.";
constexpr const char* kDefaultMacName = "Mac";
constexpr std::size_t kApprovalKeyBytes = 32;
// How long a link's thread waits for the main thread to read the model or apply a decision.
constexpr auto kMainThreadLimit = std::chrono::seconds(30);

// The callback is optional, and calling an empty std::function would throw.
void phoneDone(const PhoneModel::Done& done) {
    if (done) done();
}

template <typename T>
void requirePhoneService(const T& service, const char* name) {
    if (!service) throw std::invalid_argument(std::string("The phone model needs ") + name + ".");
}

// What a phone may ask for: exactly the one capability, and a key that can verify its decisions.
bool admitted(const PairingOffer& offer, const PairingHello& phone) {
    // The whole list is compared, so an empty one, a second capability or the same one twice is
    // refused. addPhone() later dereferences the approval key and relies on this check for its
    // presence.
    return offer.capabilities == std::vector<std::string>{PhoneCapability::approve} && phone.approvalPublicKey &&
           phone.approvalPublicKey->size() == kApprovalKeyBytes;
}

// Runs `work` on the main thread and waits for its value; throws when the model is gone, when the main
// thread does not answer in time, or at once when the link is stopped meanwhile.
template <typename T, typename Work>
T onMainThread(std::weak_ptr<char> alive, std::stop_token stop, Work work) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    // Shared by the waiting thread and the closure on the main thread. For a void T, Value is
    // bool, since an optional cannot hold void.
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any given;
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr failure;
    };
    // Held by shared_ptr because the waiter can give up first: a closure that runs after the 30
    // seconds still writes into live memory. Giving up does not take the closure back.
    auto answer = std::make_shared<Answer>();
    runOnMainThread(nullptr, [alive, answer, work = std::move(work)]() mutable {
        std::optional<Value> value;
        std::exception_ptr failure;
        // Tested on the main thread, right before the work, so the model cannot go away between
        // the test and its use there.
        if (alive.expired()) {
            failure = std::make_exception_ptr(std::runtime_error("The app is closing."));
        } else {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    value = true;
                } else {
                    value = work();
                }
            } catch (...) {
                // Kept and rethrown on the waiting thread, so a failure in the work surfaces in
                // the link that asked and not in the main thread's event loop.
                failure = std::current_exception();
            }
        }
        std::lock_guard lock(answer->mutex);
        answer->value = std::move(value);
        answer->failure = failure;
        answer->done = true;
        answer->given.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // Returns the state of done, so an answer that is already there wins over a stop or the time
    // limit. The predicate also covers an answer given before the wait began.
    if (!answer->given.wait_for(lock, stop, kMainThreadLimit, [&] { return answer->done; })) {
        if (stop.stop_requested()) throw std::runtime_error("The link was stopped.");
        throw std::runtime_error("The app did not answer in time.");
    }
    if (answer->failure) std::rethrow_exception(answer->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*answer->value);
}

}  // namespace

// One phone's link: the record it serves and the stop of its thread.
struct PhoneModel::Link {
    // A copy of the stored record; handle() takes the approval key from here.
    PairedPhone phone;
    std::stop_source stop;
};

PhoneModel::PhoneModel(MenuBarModel& menuBar, Services services)
    : menuBar_(menuBar), directory_(menuBar.dataFolder()), services_(std::move(services)) {
    requirePhoneService(services_.network, "a network loop");
    requirePhoneService(services_.clock, "a clock");
    requirePhoneService(services_.localName, "the machine's name");
    // The default actions hold a reference to the menu-bar model, which therefore has to outlive
    // this one.
    if (!services_.approve) services_.approve = [&menuBar](const Uuid& id) { menuBar.approve(id); };
    if (!services_.decline) services_.decline = [&menuBar] { menuBar.decline(); };
    // Read once: snapshots are made every second for every phone and read memory only.
    machineName_ = services_.localName().value_or(kDefaultMacName);
}

// Stops the pairing runs and the links, then answers a waiting question with no, so that its run
// does not stay parked on an owner who can no longer reply.
PhoneModel::~PhoneModel() {
    alive_.reset();  // nothing queued for the main thread touches the model from here on
    pairings_.request_stop();
    for (auto& [id, link] : servers_) link->stop.request_stop();
    if (decision_) decision_->resolve(false);
}

// An id in this list means a link was started for the phone, not that the phone is connected.
std::vector<std::string> PhoneModel::servedPhones() const {
    std::vector<std::string> ids;
    for (const auto& [id, link] : servers_) ids.push_back(id);
    return ids;
}

// --- Links ------------------------------------------------------------------------------------------------------

void PhoneModel::start() {
    // Reads the store again each time. A phone already in servers_ keeps its link, so a repeated
    // call only adds the missing ones.
    phones.set(PhonesStore(directory_).all());
    for (const PairedPhone& phone : phones.get())
        if (!servers_.count(phone.id)) serve(phone);
}

void PhoneModel::serve(const PairedPhone& phone) {
    auto link = std::make_shared<Link>(Link{phone, {}});
    // Entered before the thread starts, since decisions are looked up in servers_ and one from a
    // phone without an entry is dropped.
    servers_[phone.id] = link;

    PhoneModel* model = this;
    const std::weak_ptr<char> alive = alive_;
    const std::stop_token stop = link->stop.get_token();
    PhoneLinkServer::SnapshotSource snapshot = [model, alive, stop] {
        return onMainThread<PhoneSnapshot>(alive, stop, [model] { return model->snapshot(); });
    };
    // Checked against the phone's record now, not the one this link started with: a phone paired again
    // verifies with its new key only.
    PhoneLinkServer::DecisionHandler onDecision = [model, alive, stop, id = phone.id](const PhoneDecision& decision) {
        onMainThread<void>(alive, stop, [model, id, decision] {
            const auto current = model->servers_.find(id);
            if (current != model->servers_.end()) model->handle(decision, current->second->phone);
        });
    };
    // Unlike the two callbacks above, this one does not wait for the main thread, so a log line
    // never holds up the link.
    PhoneLinkServer::Log log = [model, alive](const std::string& line) {
        runOnMainThread(nullptr, [model, alive, line] {
            if (!alive.expired()) model->lastNote.set(line);
        });
    };
    auto server = std::make_shared<PhoneLinkServer>(
        phone, std::move(snapshot), std::move(onDecision), std::move(log),
        PhoneLinkServer::Relay{relayHostInDataFolder(directory_), services_.relayPort}, services_.network,
        services_.clock);
    // The thread holds the server; a stop ends it promptly, and nobody waits for it.
    try {
        links_.start([server, stop] { server->run(stop); });
    } catch (...) {
        // Without this the phone would count as served, and later calls of start() would skip it
        // instead of trying again.
        servers_.erase(phone.id);
        lastNote.set(phone.name + ": " + describeFailure(std::current_exception()));
    }
}

// --- Pairing ----------------------------------------------------------------------------------------------------

void PhoneModel::answer(bool yes) {
    // The slot is emptied before the run resumes, so the next question of that run cannot be
    // cleared by this call.
    auto waiting = std::move(decision_);
    decision_.reset();
    if (waiting) waiting->resolve(yes);
}

void PhoneModel::ask(std::shared_ptr<OwnerQuestion> question, PairingStep shown) {
    // Only one question fits the slot. The one being replaced is answered no, or its run would go
    // on waiting for buttons that are no longer shown.
    if (decision_) decision_->resolve(false);
    decision_ = std::move(question);
    step.set(std::move(shown));
}

// Called on the run's background thread: it parks the question through the main thread and blocks
// until there is an answer. When the model is already gone the question resolves to no, so the run
// is not left hanging.
bool PhoneModel::askFromRun(PhoneModel* model, std::weak_ptr<char> alive, PairingStep shown, std::stop_token stop) {
    auto question = std::make_shared<OwnerQuestion>();
    runOnMainThread(nullptr, [model, alive, question, shown = std::move(shown)]() mutable {
        if (alive.expired()) return question->resolve(false);
        model->ask(question, std::move(shown));
    });
    return question->wait(stop);
}

// Returns false only when a pairing is already in progress, and then leaves the step alone. A code
// that cannot be made still returns true, because the run counts as started and its outcome is the
// failed step.
bool PhoneModel::addPhone(Done done) {
    if (step.get().inProgress()) {
        phoneDone(done);
        return false;
    }
    std::optional<PairingCode> code;
    try {
        code = PairingCode::random();
    } catch (...) {
        step.set(PairingStep::failed(describeFailure(std::current_exception())));
        phoneDone(done);
        return true;
    }
    // From here the step counts as in progress, which is what refuses a second addPhone() until
    // this run has set its ending.
    step.set(PairingStep::showingCode(code->description()));

    // This machine plays the worker side, and offers nothing of a worker's.
    const PairingIdentity me{NodeConnection::localNodeID(directory_), machineName_, "", std::nullopt, std::nullopt,
                             std::nullopt};
    const PairingRelay relay{relayHostInDataFolder(directory_), services_.relayPort};
    // Set on the handshake's thread and read in the completion. Both an offer turned down by
    // admitted() and the owner's no end as declined, and this flag tells them apart for the
    // message.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    // Takes copies of what the handshake needs, as it outlasts this call. The raw model pointer is
    // only passed on to askFromRun(), which checks alive before using it.
    auto run = [model = this, alive = std::weak_ptr<char>(alive_), code = *code, me, relay, refused,
                network = services_.network, stop = pairings_.get_token()] {
        WorkerPairingHandshake::Prompts prompts;
        prompts.confirmNumber = [model, alive, stop](const std::string& number, const PairingHello& phone) {
            return askFromRun(model, alive, PairingStep::confirmCheck(number, phone.displayName), stop);
        };
        prompts.allowOffer = [model, alive, stop, refused](const PairingOffer& offer, const PairingHello& phone) {
            // Refused without asking: the answer then says not accepted, with nothing allowed.
            if (!admitted(offer, phone)) {
                *refused = true;
                return false;
            }
            return askFromRun(model, alive,
                              PairingStep::approveCapabilities(phone.displayName, {PhoneCapability::approve}), stop);
        };
        return WorkerPairingHandshake::run(code, me, relay, *network, prompts, stop);
    };
    runInBackground(&lifetime_, std::move(run), [this, done, refused](BackgroundResult<WorkerPairingResult> result) {
        // An unreachable relay gets advice about the network, because the code was not at fault;
        // any other failure is described as it is.
        if (!result.succeeded()) {
            const auto relay = relayUnreachable(result.error(), relayHostInDataFolder(directory_));
            step.set(PairingStep::failed(relay ? *relay + " Check this Mac's network connection, then show a new code."
                                               : describeFailure(result.error())));
            return phoneDone(done);
        }
        const WorkerPairingResult& outcome = result.value();
        if (outcome.end == PairingEnd::numbersDiffer) {
            step.set(PairingStep::numbersDiffered());
            return phoneDone(done);
        }
        if (outcome.end == PairingEnd::declined) {
            step.set(PairingStep::failed(*refused ? kNotAllowed : "Declined."));
            return phoneDone(done);
        }
        const PairedPhone phone{outcome.coordinator.macID, outcome.coordinator.displayName,
                                *outcome.coordinator.approvalPublicKey, outcome.pairID};
        // Stored before success is shown: if the write fails, the step ends as failed and no link
        // is started or replaced.
        try {
            PhonesStore(directory_).add(phone);
        } catch (...) {
            step.set(PairingStep::failed(describeFailure(std::current_exception())));
            return phoneDone(done);
        }
        step.set(PairingStep::finished(phone.name + " can now approve jobs for this Mac while Harbinode is open."));
        // Paired again: the old link, with the old pair id and key, gives way to one with this record.
        if (const auto old = servers_.find(phone.id); old != servers_.end()) {
            old->second->stop.request_stop();
            // Needed for the new record to be served, since start() passes over an id that is
            // still in servers_.
            servers_.erase(old);
        }
        // Reads the store again, which puts the new phone into phones and opens its link.
        start();
        phoneDone(done);
    });
    return true;
}

// --- Snapshot and decisions -------------------------------------------------------------------------------------

PhoneSnapshot PhoneModel::snapshot() const {
    PhoneSnapshot shown;
    shown.coordinatorName = machineName_;
    const auto& problems = menuBar_.problems.get();
    for (const Node& node : menuBar_.nodes.get()) {
        const auto problem = problems.find(node.id());
        // A node with a known problem shows that text in place of its role.
        shown.macs.push_back(PhoneSnapshot::Node{
            node.displayName(), problem != problems.end() ? problem->second : std::string(rawValue(node.role()))});
    }
    // Running work hides a pending action, in step with handle(), which ignores decisions while
    // something is being sent.
    if (menuBar_.isSending.get()) {
        shown.running = menuBar_.progress.get().value_or("Working\u2026");
    } else if (const auto& pending = menuBar_.pending.get()) {
        shown.pending = PhoneSnapshot::Approval{pending->id.upperString(), pending->title, pending->summary,
                                                pending->node.displayName()};
    }
    // With no receipts yet, lastResult stays unset.
    if (!menuBar_.receipts.get().empty()) {
        const JobReceipt& newest = menuBar_.receipts.get().front().receipt();
        shown.lastResult =
            PhoneSnapshot::Result{newest.title(), newest.succeeded(), newest.message(), newest.finishedAt()};
    }
    return shown;
}

// Runs on the main thread. The decision must verify against the id of the action pending now, the
// phone's current key and the time window, so a yes given for an earlier action does not carry
// over to the next.
void PhoneModel::handle(const PhoneDecision& decision, const PairedPhone& phone) {
    const auto& pending = menuBar_.pending.get();
    if (!pending || menuBar_.isSending.get() ||
        !decision.isValid(pending->id.upperString(), phone.approvalKey, services_.clock->now(),
                          kDecisionWindowSeconds)) {
        lastNote.set("Ignored a decision from " + phone.name + " that did not verify.");
        return;
    }
    // Copied because pending refers into the menu-bar model, and observers of lastNote or the
    // decision itself may change it while the title and id are still needed.
    const PendingAction action = *pending;
    lastNote.set(phone.name + (decision.approve() ? " approved " : " declined ") + action.title);
    // A yes is handed over in a main-thread call of its own, with a copy of the id. A no is
    // applied right here, while the link's thread still waits, so an exception from it travels
    // back to that link.
    if (decision.approve()) {
        // The phone's signature stands in for asking who the owner is.
        runOnMainThread(&lifetime_, [approve = services_.approve, id = action.id] { approve(id); });
    } else {
        services_.decline();
    }
}

}  // namespace harbinode
