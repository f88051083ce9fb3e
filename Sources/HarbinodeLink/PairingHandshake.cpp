#include "HarbinodeLink/PairingHandshake.hpp"

#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingCheck.hpp"
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <algorithm>
#include <future>

namespace harbinode {

namespace {

// A relay open on the calling thread that a stop request cancels.
RelayPipe::Connection openRelay(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop, std::stop_token stop) {
    return RelayPipe::open(pairing, role, loop, stop);
}

// The attempt's channel: closed in order when the attempt ends in any way, so the other side reads the end
// even when its next message is already here unread; closed at once on a stop request.
class AttemptChannel {
public:
    AttemptChannel(RelayPipe::Connection connection, std::stop_token stop)
        : channel_(std::move(connection)), stop_(stop), closeOnStop_(stop, [this] { channel_.close(); }) {}
    ~AttemptChannel() { RelayPipe::closeInOrder(*channel_.connection(), stop_); }
    PairingChannel& operator*() { return channel_; }
    PairingChannel* operator->() { return &channel_; }

private:
    PairingChannel channel_;
    std::stop_token stop_;
    std::stop_callback<std::function<void()>> closeOnStop_;
};

// This side's hello; one the other side would refuse fails here, before any connection.
PairingHello helloOf(RelayRole role, const PairingIdentity& me, const X25519PrivateKey& key) {
    PairingHello hello(role, me.macID, me.displayName, key.publicKey(), me.sshPublicKey, me.approvalPublicKey,
                       me.username, me.agentPath);
    if (!hello.hasPlainNames()) throw LinkError::invalidInput(kInvalidOwnNames);
    return hello;
}

// The other side's hello, before its names are shown or its number is computed.
const PairingHello& checkedHello(const PairingHello& hello) {
    if (!hello.hasPlainNames()) throw PairingMessageError(PairingMessageError::Kind::helloNames);
    return hello;
}

bool allCapabilityNames(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [](const std::string& name) { return isCapabilityName(name); });
}

// The worker allows a subset of what was offered, or nothing: anything else would be recorded here as
// granted when the owner never asked for it.
void checkAnswer(const PairingAnswer& answer, const std::vector<std::string>& offered) {
    if (!allCapabilityNames(answer.capabilities)) {
        throw PairingMessageError(PairingMessageError::Kind::capabilityName);
    }
    for (const std::string& name : answer.capabilities) {
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
            throw PairingMessageError(PairingMessageError::Kind::notOffered);
        }
    }
}

}  // namespace

WorkerPairingResult WorkerPairingHandshake::run(const PairingCode& code, const PairingIdentity& me,
                                                const PairingRelay& relay, NetworkLoop& loop,
                                                const Prompts& prompts, std::stop_token stop) {
    const auto key = X25519PrivateKey::generate();
    const PairingHello hello = helloOf(RelayRole::worker, me, key);
    AttemptChannel channel(openRelay(code.rendezvous(relay.host, relay.port), RelayRole::worker, loop, stop), stop);

    channel->send(hello);
    WorkerPairingResult result{PairingEnd::numbersDiffer, {}, checkedHello(channel->receive<PairingHello>()), {}, {}};
    result.checkNumber = PairingCheck::number(key, result.coordinator, hello, code);
    if (!prompts.confirmNumber(result.checkNumber, result.coordinator)) return result;

    const auto offer = channel->receive<PairingOffer>();
    if (!allCapabilityNames(offer.capabilities)) throw PairingMessageError(PairingMessageError::Kind::capabilityName);
    result.pairID = offer.pairID;
    if (prompts.allowOffer(offer, result.coordinator)) {
        channel->send(PairingAnswer{true, offer.capabilities});
        result.end = PairingEnd::paired;
        result.allowed = offer.capabilities;
    } else {
        channel->send(PairingAnswer{false, {}});
        result.end = PairingEnd::declined;
    }
    return result;
}

CoordinatorPairingResult CoordinatorPairingHandshake::run(std::string_view typedCode, const PairingIdentity& me,
                                                          const std::vector<std::string>& capabilities,
                                                          const PairingRelay& relay, NetworkLoop& loop,
                                                          const Prompts& prompts, std::stop_token stop) {
    const PairingCode code(typedCode);
    if (!allCapabilityNames(capabilities)) throw LinkError::invalidInput(kInvalidCapabilityName);
    const auto key = X25519PrivateKey::generate();
    const PairingHello hello = helloOf(RelayRole::coordinator, me, key);
    AttemptChannel channel(openRelay(code.rendezvous(relay.host, relay.port), RelayRole::coordinator, loop, stop),
                           stop);

    channel->send(hello);
    CoordinatorPairingResult result{PairingEnd::numbersDiffer, {}, checkedHello(channel->receive<PairingHello>()), {},
                                    {}};
    result.checkNumber = PairingCheck::number(key, hello, result.worker, code);
    if (!prompts.confirmNumber(result.checkNumber, result.worker)) return result;

    result.pairID = RelayPairing::newPairID();
    channel->send(PairingOffer{result.pairID, capabilities});
    const auto answer = channel->receive<PairingAnswer>();
    checkAnswer(answer, capabilities);
    if (answer.accepted) {
        result.end = PairingEnd::paired;
        result.capabilities = answer.capabilities;
    } else {
        result.end = PairingEnd::declined;
    }
    return result;
}

}  // namespace harbinode
