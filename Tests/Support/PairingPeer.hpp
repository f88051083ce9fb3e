#pragma once
// One side of a pairing played by a test: it joins the relay at a rendezvous in a role and runs a script over
// the pairing channel on a thread of its own, so a test can send and expect exactly the messages it wants
// (a hello without a user name, an answer with fewer capabilities, a phone's offer). Every wait is bounded:
// the destructor cancels the open and closes the channel, which ends any receive.
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingCheck.hpp"
#include "HarbinodeLink/PairingHello.hpp"
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace harbinode::testing {

class PairingPeer {
public:
    using Script = std::function<void(PairingChannel& channel)>;

    PairingPeer(RelayPairing rendezvous, RelayRole role, Script script);
    ~PairingPeer();
    PairingPeer(const PairingPeer&) = delete;
    PairingPeer& operator=(const PairingPeer&) = delete;

    // Waits at most `limit` for the script to end.
    bool waitUntilDone(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // What the open or the script threw, as its description; absent when it ended normally.
    std::optional<std::string> failure() const;
    // Cancels the open and closes the channel.
    void stop();

private:
    void run(RelayPairing rendezvous, RelayRole role, Script script);

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool stopped_ = false;
    std::optional<std::string> failure_;
    std::shared_ptr<RelayOpening> opening_;
    RelayPipe::Connection connection_;
    std::thread thread_;
};

// A hello of the given side with a fresh agreement key (kept in `key`).
PairingHello helloWithKey(RelayRole role, const std::string& macID, const std::string& displayName,
                          const X25519PrivateKey& key, const std::string& sshPublicKey = "",
                          std::optional<Bytes> approvalPublicKey = std::nullopt,
                          std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> agentPath = std::nullopt);

}  // namespace harbinode::testing
