#include "HarbinodeLink/RelayLocalPort.hpp"

#include "HarbinodeLink/RelayPipe.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace harbinode {

struct RelayLocalPort::Shared : std::enable_shared_from_this<RelayLocalPort::Shared> {
    Shared(RelayPairing relayPairing, std::shared_ptr<NetworkLoop> networkLoop)
        : pairing(std::move(relayPairing)), loop(std::move(networkLoop)) {}

    // Each connection in its own chain of handlers, so a slow relay answer holds up no other.
    void accepted(const std::shared_ptr<TCPStream>& local) {
        std::weak_ptr<Shared> weak = shared_from_this();
        std::shared_ptr<RelayOpening> opening;
        {
            std::lock_guard lock(mutex);
            if (closed) return local->cancel();
            const std::uint64_t id = nextID++;
            opening = std::make_shared<RelayOpening>(
                pairing, RelayRole::coordinator,
                [weak, id, local](std::shared_ptr<ByteStream> relay, std::exception_ptr failure) {
                    if (auto self = weak.lock()) self->forget(id, failure);
                    if (failure) return local->cancel();
                    local->stopWatchingHangup();
                    RelayPipe::splice(local, std::move(relay));
                });
            pending.emplace(id, opening);
        }
        // A client that goes away (an SSH client giving up, say) takes its waiting relay open with it. The
        // watch reads nothing: the SSH client's version line, sent at once, stays for the relay pipe.
        std::weak_ptr<RelayOpening> waiting = opening;
        local->watchHangup([waiting] {
            if (auto open = waiting.lock()) open->cancel();
        });
        opening->start(*loop);
    }

    void forget(std::uint64_t id, std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        pending.erase(id);
        if (failure && !isClosed(failure)) lastFailure = failure;
    }

    static bool isClosed(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const RelayError& error) {
            return error == RelayError::closed();
        } catch (...) {
            return false;
        }
    }

    RelayPairing pairing;
    std::shared_ptr<NetworkLoop> loop;
    std::unique_ptr<LoopbackListener> listener;
    std::mutex mutex;
    bool closed = false;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, std::shared_ptr<RelayOpening>> pending;
    std::exception_ptr lastFailure;
};

RelayLocalPort::RelayLocalPort(RelayPairing pairing, std::shared_ptr<NetworkLoop> loop)
    : shared_(std::make_shared<Shared>(std::move(pairing), std::move(loop))) {
    if (!shared_->loop) throw std::invalid_argument("A relay port needs a network loop.");
    std::weak_ptr<Shared> weak = shared_;
    shared_->listener = shared_->loop->listenOnLoopback(0, [weak](std::shared_ptr<TCPStream> local) {
        if (auto self = weak.lock()) {
            self->accepted(local);
        } else {
            local->cancel();
        }
    });
    port_ = shared_->listener->port();
}

RelayLocalPort::~RelayLocalPort() { close(); }

std::exception_ptr RelayLocalPort::relayFailure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastFailure;
}

void RelayLocalPort::close() {
    std::map<std::uint64_t, std::shared_ptr<RelayOpening>> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        shared_->closed = true;
        waiting.swap(shared_->pending);
    }
    shared_->listener->close();
    for (auto& [id, opening] : waiting) opening->cancel();
}

}  // namespace harbinode
