/*
 * Plays one side of a pairing on its own thread: run opens the relay connection, blocks until the
 * open has succeeded or failed, and hands the script a channel over it. What goes wrong on the way
 * ends up as text in failure_, and done_ is set last. stop() can come at any moment from another
 * thread, so the mutex guards the flags and both things it may have to cancel.
 */
#include "Support/PairingPeer.hpp"

#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <future>

namespace harbinode::testing {

PairingPeer::PairingPeer(RelayPairing rendezvous, RelayRole role, Script script) {
    thread_ = std::thread([this, rendezvous = std::move(rendezvous), role, script = std::move(script)]() mutable {
        run(std::move(rendezvous), role, std::move(script));
    });
}

PairingPeer::~PairingPeer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void PairingPeer::run(RelayPairing rendezvous, RelayRole role, Script script) {
    try {
        AsioNetworkLoop loop;
        // Shared with the callback, so the promise is there for whichever of the two ends last.
        auto outcome = std::make_shared<std::promise<RelayPipe::Connection>>();
        auto joined = outcome->get_future();
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that stores opening_: a stop() is either seen here or
            // finds an open to cancel.
            if (stopped_) throw RelayError::closed();
            opening_ = RelayPipe::startOpen(rendezvous, role, loop,
                                            [outcome](RelayPipe::Connection connection, std::exception_ptr failure) {
                                                if (failure) outcome->set_exception(failure);
                                                else outcome->set_value(std::move(connection));
                                            });
        }
        RelayPipe::Connection connection = joined.get();
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
            // A stop() that came after the open succeeded but before connection_ was set had no
            // connection to cancel, so it is done here.
            if (stopped_) connection_->cancel();
        }
        // Closed however the script ends, as a party's channel is.
        PairingChannel channel(connection);
        try {
            script(channel);
        } catch (...) {
            channel.close();
            throw;
        }
        channel.close();
    } catch (const std::exception& error) {
        std::lock_guard lock(mutex_);
        failure_ = error.what();
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = "unknown failure";
    }
    {
        // By now the channel and the loop are gone, as both lived in the try block, and failure_
        // is final. Before done_ is set, an absent failure says nothing yet.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
}

bool PairingPeer::waitUntilDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return done_; });
}

std::optional<std::string> PairingPeer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void PairingPeer::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (opening_) opening_->cancel();
    if (connection_) connection_->cancel();
}

PairingHello helloWithKey(RelayRole role, const std::string& macID, const std::string& displayName,
                          const X25519PrivateKey& key, const std::string& sshPublicKey,
                          std::optional<Bytes> approvalPublicKey, std::optional<std::string> username,
                          std::optional<std::string> agentPath) {
    return PairingHello(role, macID, displayName, key.publicKey(), sshPublicKey, std::move(approvalPublicKey),
                        std::move(username), std::move(agentPath));
}

}  // namespace harbinode::testing
