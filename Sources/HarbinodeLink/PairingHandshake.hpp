#pragma once
// The two sides of one pairing attempt over the relay. The worker shows a code; the coordinator's owner types
// it. Both meet at the code's rendezvous, each sends its hello before reading the other's (so neither waits on
// the other), both show the check number, and when the owners say the numbers match the coordinator offers a
// lasting pair id and capabilities, which the worker's owner allows or declines. The channel is closed in order
// (RelayPipe::closeInOrder) when the attempt ends in any way, so the other side reads the end of the attempt
// and not a network failure; writing the pairing files is the caller's next step.
#include "HarbinodeLink/PairingCode.hpp"
#include "HarbinodeLink/PairingHello.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// What a side says of itself in its hello; the agreement key is made fresh for every attempt.
struct PairingIdentity {
    std::string macID;
    std::string displayName;
    std::string sshPublicKey;
    std::optional<Bytes> approvalPublicKey;  // coordinator
    std::optional<std::string> username;     // worker
    std::optional<std::string> agentPath;    // worker
};

// Where the two sides meet: the relay host setting, and port 8443 outside tests.
struct PairingRelay {
    std::string host;
    std::uint16_t port = kRelayPort;
};

enum class PairingEnd {
    paired,         // offer allowed and answered
    numbersDiffer,  // an owner said the numbers differ; nothing was paired
    declined,       // the worker's owner declined the offer; the answer said so
};

struct WorkerPairingResult {
    PairingEnd end;
    std::string checkNumber;
    PairingHello coordinator;
    std::string pairID;                // the offer's, once one arrived
    std::vector<std::string> allowed;  // the offered capabilities when paired, else empty
};

struct CoordinatorPairingResult {
    PairingEnd end;
    std::string checkNumber;
    PairingHello worker;
    std::string pairID;                     // the offered pair id, once offered
    std::vector<std::string> capabilities;  // the answer's, when paired
};

// Both run on the calling thread, with the relay connection's events on `loop`, and wait as long as the relay and the peer take (the wait for a partner and
// for the other owner has no limit of its own); a stop request cancels the relay open or closes the channel,
// and the waiting step then fails with RelayError::closed. Relay and network errors, decoding errors of the
// peer's messages and key errors of the check number pass through; the channel is closed first.
//
// The other side's messages are checked as they arrive, before the owner is asked about them: a hello
// whose names fail hasPlainNames(), an offer or answer with a name that is not a capability name, or an
// answer allowing what was not offered throws PairingMessageError, and the channel is closed without an
// answer. This side's own hello and offered capabilities keep the same rules, or the run throws
// LinkError::invalidInput before any connection.
class WorkerPairingHandshake {
public:
    struct Prompts {
        // The number and the coordinator's hello; true when the owner says the other screen shows it too.
        std::function<bool(const std::string& number, const PairingHello& coordinator)> confirmNumber;
        // True allows exactly the offered capabilities; false declines the whole offer.
        std::function<bool(const PairingOffer& offer, const PairingHello& coordinator)> allowOffer;
    };

    // `code` is the one this side shows (PairingCode::random()).
    static WorkerPairingResult run(const PairingCode& code, const PairingIdentity& me, const PairingRelay& relay,
                                   NetworkLoop& loop, const Prompts& prompts, std::stop_token stop = {});
};

class CoordinatorPairingHandshake {
public:
    struct Prompts {
        std::function<bool(const std::string& number, const PairingHello& worker)> confirmNumber;
    };

    // The typed code is parsed before anything else: a code that is not one throws LinkError::invalidInput
    // before any connection is made. The offer carries a fresh pair id and `capabilities` in their order.
    static CoordinatorPairingResult run(std::string_view typedCode, const PairingIdentity& me,
                                        const std::vector<std::string>& capabilities, const PairingRelay& relay,
                                        NetworkLoop& loop, const Prompts& prompts, std::stop_token stop = {});
};

}  // namespace harbinode
