#include "HarbinodeLink/PairingHandshake.hpp"

#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingCheck.hpp"
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <future>

namespace harbinode {

namespace {

// A relay open on the calling thread that a stop request cancels.
RelayPipe::Connection openRelay(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop, std::stop_token stop) {
    return RelayPipe::open(pairing, role, loop, stop);
}

// The attempt's channel: closed when the attempt ends in any way, and at once on a stop request.
class AttemptChannel {
public:
    AttemptChannel(RelayPipe::Connection connection, std::stop_token stop)
        : channel_(std::move(connection)), closeOnStop_(stop, [this] { channel_.close(); }) {}
    ~AttemptChannel() { channel_.close(); }
    PairingChannel& operator*() { return channel_; }
    PairingChannel* operator->() { return &channel_; }

private:
    PairingChannel channel_;
    std::stop_callback<std::function<void()>> closeOnStop_;
};

PairingHello helloOf(RelayRole role, const PairingIdentity& me, const X25519PrivateKey& key) {
    return PairingHello(role, me.macID, me.displayName, key.publicKey(), me.sshPublicKey, me.approvalPublicKey,
                        me.username, me.agentPath);
}

}  // namespace

WorkerPairingResult WorkerPairingHandshake::run(const PairingCode& code, const PairingIdentity& me,
                                                const PairingRelay& relay, NetworkLoop& loop,
                                                const Prompts& prompts, std::stop_token stop) {
    const auto key = X25519PrivateKey::generate();
    const PairingHello hello = helloOf(RelayRole::worker, me, key);
    AttemptChannel channel(openRelay(code.rendezvous(relay.host, relay.port), RelayRole::worker, loop, stop), stop);

    channel->send(hello);
    WorkerPairingResult result{PairingEnd::numbersDiffer, {}, channel->receive<PairingHello>(), {}, {}};
    result.checkNumber = PairingCheck::number(key, result.coordinator, hello, code);
    if (!prompts.confirmNumber(result.checkNumber, result.coordinator)) return result;

    const auto offer = channel->receive<PairingOffer>();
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
    const auto key = X25519PrivateKey::generate();
    const PairingHello hello = helloOf(RelayRole::coordinator, me, key);
    AttemptChannel channel(openRelay(code.rendezvous(relay.host, relay.port), RelayRole::coordinator, loop, stop),
                           stop);

    channel->send(hello);
    CoordinatorPairingResult result{PairingEnd::numbersDiffer, {}, channel->receive<PairingHello>(), {}, {}};
    result.checkNumber = PairingCheck::number(key, hello, result.worker, code);
    if (!prompts.confirmNumber(result.checkNumber, result.worker)) return result;

    result.pairID = RelayPairing::newPairID();
    channel->send(PairingOffer{result.pairID, capabilities});
    const auto answer = channel->receive<PairingAnswer>();
    if (answer.accepted) {
        result.end = PairingEnd::paired;
        result.capabilities = answer.capabilities;
    } else {
        result.end = PairingEnd::declined;
    }
    return result;
}

}  // namespace harbinode
