#pragma once
// Serves one paired phone through the relay: waits there as the worker side on the phone's pair id, pushes the
// current snapshot as soon as the phone is joined and again whenever it changed (looked at once a second), and
// hands every decision line the phone sends to the owner's handler, one at a time and in order. Decisions are
// passed on unchecked: the handler checks them (PhoneDecision::isValid) and acts; the phone learns the outcome
// from the next snapshot.
#include "HarbinodeLink/PairedPhone.hpp"
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PhoneDecision.hpp"
#include "HarbinodeLink/PhoneSnapshot.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace harbinode {

class PhoneLinkServer {
public:
    // Each is called from the server's own threads, never the owner's.
    using SnapshotSource = std::function<PhoneSnapshot()>;
    using DecisionHandler = std::function<void(const PhoneDecision&)>;
    using Log = std::function<void(const std::string& line)>;

    // Where the relay listens: the relay host setting and its port.
    struct Relay {
        std::string host;
        std::uint16_t port = kRelayPort;
    };

    static constexpr auto kSnapshotInterval = std::chrono::seconds(1);
    static constexpr auto kPauseAfterFailedOpen = std::chrono::seconds(1);

    // Keeps the values; does nothing else.
    PhoneLinkServer(PairedPhone phone, SnapshotSource snapshot, DecisionHandler onDecision, Log log, Relay relay,
                    std::shared_ptr<NetworkLoop> loop, std::shared_ptr<Clock> clock);

    const PairedPhone& phone() const { return phone_; }

    // Serves the phone until `stop` is requested; never throws. Returns at once, silently, when the pair id
    // (or the relay host) cannot make a relay pairing. Logs "<name> connected" when the relay joins the phone
    // and "<name> disconnected" when that link ends; a snapshot that could not be made or sent while the link
    // was up is logged as "<name>: " and the failure's description. A failed open is retried after a
    // 1-second pause; an ended link is followed by a new open at once.
    //
    // A stop ends an open waiting at the relay, the pause and the link (its pending read included) at once;
    // only a handler already running is waited for. run therefore returns promptly unless the owner's
    // handler holds it. The owner keeps the server in a shared_ptr that its thread holds too.
    void run(std::stop_token stop);

private:
    // Runs the snapshot pusher (on a thread of its own) and the decision reader (on this one) until one ends
    // or a stop is asked; the other is told to end and is waited for, and the link is closed in order
    // (RelayPipe::closeInOrder).
    void serve(PairingChannel& channel, std::stop_token stop);
    // `stop` ends the pusher; a failure once it or `runStop` was asked is part of ending, not reported.
    void pushSnapshots(PairingChannel& channel, std::stop_token stop, std::stop_token runStop);
    void say(const std::string& line) const;

    PairedPhone phone_;
    SnapshotSource snapshot_;
    DecisionHandler onDecision_;
    Log log_;
    Relay relay_;
    std::shared_ptr<NetworkLoop> loop_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace harbinode
