#pragma once
// The model behind the iPhone pairing screen and the phone link: pairs an iPhone through the relay (this
// machine plays the worker side, the phone the coordinator side), keeps the paired phones of phones.json, runs
// one link server per phone for the life of the app, gives those servers the menu-bar model's snapshot and
// applies the signed decisions they hand back. It lives on the main thread (Runtime/MainThread.hpp); pairing
// and the links run in the background.
//
// A phone may hold exactly one capability, "approve-on-phone"; a decision counts only for the action that is
// pending, signed by that phone's key, dated within 120 seconds of now either way, and not while the approved
// action is being sent.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Model/PairingStep.hpp"
#include "HarbinodeApp/Runtime/DedicatedThreads.hpp"
#include "HarbinodeApp/Runtime/OwnerQuestion.hpp"
#include "HarbinodeApp/Runtime/Property.hpp"
#include "HarbinodeLink/PairedPhone.hpp"
#include "HarbinodeLink/PhoneDecision.hpp"
#include "HarbinodeLink/PhoneSnapshot.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace harbinode {

class PhoneModel {
public:
    using Done = std::function<void()>;

    static constexpr double kDecisionWindowSeconds = 120;

    // Every pointer and the machine's name are required.
    struct Services {
        std::shared_ptr<NetworkLoop> network;  // pairing and the phone links
        std::shared_ptr<Clock> clock;          // the decision window, the links' pauses
        // This machine's name as the system reports it; absent when it reports none.
        std::function<std::optional<std::string>()> localName;
        // What a decision that passed its checks does; absent: the menu-bar model's approve(id), which runs the
        // action a phone signed without asking who the owner is, and its decline().
        std::function<void(const Uuid& approvalID)> approve;
        std::function<void()> decline;
        std::uint16_t relayPort = kRelayPort;
    };

    // The data folder, the snapshot's sources and the pending action are the menu-bar model's. Throws
    // std::invalid_argument when a service is missing.
    PhoneModel(MenuBarModel& menuBar, Services services);
    // Stops the pairing and every link (each link's thread ends promptly and no longer touches the model); a
    // waiting question is answered no.
    ~PhoneModel();
    PhoneModel(const PhoneModel&) = delete;
    PhoneModel& operator=(const PhoneModel&) = delete;

    // --- State. A write of an equal value tells nobody. ---
    Property<PairingStep> step;                  // the iPhone pairing
    Property<std::vector<PairedPhone>> phones;   // as last read from phones.json
    Property<std::optional<std::string>> lastNote;  // the last line of a link or of a decision

    bool questionWaiting() const { return decision_ != nullptr; }
    // The phone ids whose link runs.
    std::vector<std::string> servedPhones() const;
    // Link threads that have not ended yet: one per served phone once a replaced link has ended.
    std::size_t linkThreads() const { return links_.running(); }

    // Reads phones.json and starts a link for every phone whose id has none (the first record of an id).
    void start();
    // Shows a fresh code and pairs the iPhone that types it; on success stores it and starts its link (a phone
    // paired again gets a new link in place of its old one). Returns false, calling `done` at once, while a
    // pairing is in progress.
    bool addPhone(Done done = {});
    // Resumes the waiting question with the owner's answer and clears the slot; with none waiting, nothing.
    void answer(bool yes);

    // What the phones are shown now: the menu-bar model read on the main thread, nothing else.
    PhoneSnapshot snapshot() const;
    // A phone's decision, on the main thread: ignored (with a note) unless it passes the checks above; else
    // noted and handed to the menu-bar model's approve or decline.
    void handle(const PhoneDecision& decision, const PairedPhone& phone);

private:
    struct Link;

    void serve(const PairedPhone& phone);
    // Main thread: parks the question and shows its step, in one turn.
    void ask(std::shared_ptr<OwnerQuestion> question, PairingStep shown);
    // From the pairing's background thread: asks on the main thread while `alive` holds and waits for the
    // answer (no when stopped or when the model is gone).
    static bool askFromRun(PhoneModel* model, std::weak_ptr<char> alive, PairingStep shown, std::stop_token stop);

    MenuBarModel& menuBar_;
    const std::string directory_;
    Services services_;
    std::string machineName_;
    std::shared_ptr<OwnerQuestion> decision_;
    std::map<std::string, std::shared_ptr<Link>> servers_;  // by phone id
    DedicatedThreads links_;
    std::stop_source pairings_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    QObject lifetime_;
};

}  // namespace harbinode
