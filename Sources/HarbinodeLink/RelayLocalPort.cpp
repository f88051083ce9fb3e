#include "HarbinodeLink/RelayLocalPort.hpp"

#include "HarbinodeLink/RelayPipe.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace harbinode {

namespace {

// The loop a relay open runs on, telling when the relay took the TCP connection.
class StepReportingLoop final : public NetworkLoop {
public:
    StepReportingLoop(NetworkLoop& loop, ConnectedHandler connected) : loop_(loop), connected_(std::move(connected)) {}

    std::shared_ptr<ByteStream> connectTLS(const std::string& host, std::uint16_t port, ReadyHandler ready) override {
        return loop_.connectTLSInSteps(host, port, std::move(ready), connected_);
    }
    std::shared_ptr<TCPStream> connectTCP(const std::string& host, std::uint16_t port, ReadyHandler ready) override {
        return loop_.connectTCP(host, port, std::move(ready));
    }
    std::unique_ptr<LoopbackListener> listenOnLoopback(std::uint16_t port, AcceptHandler accept) override {
        return loop_.listenOnLoopback(port, std::move(accept));
    }

private:
    NetworkLoop& loop_;
    ConnectedHandler connected_;
};

// One side of a splice, passing everything through and telling how its reading ended: the end of the stream
// (an empty code) or a failure. Reads cut short by a cancel of our own tell nothing.
class EndWatchedStream final : public ByteStream {
public:
    using Ended = std::function<void(std::error_code)>;
    EndWatchedStream(std::shared_ptr<ByteStream> inner, Ended ended) : inner_(std::move(inner)), ended_(std::move(ended)) {}

    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        inner_->readSome(buffer, [ended = ended_, handler = std::move(handler)](StreamRead read) {
            if (read.ended) ended({});
            if (read.error && !isCancellation(read.error)) ended(read.error);
            handler(read);
        });
    }
    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        inner_->write(bytes, std::move(handler));
    }
    void shutdownSend() override { inner_->shutdownSend(); }
    void cancel() override { inner_->cancel(); }

private:
    std::shared_ptr<ByteStream> inner_;
    Ended ended_;
};

}  // namespace

struct RelayLocalPort::Shared : std::enable_shared_from_this<RelayLocalPort::Shared> {
    Shared(RelayPairing relayPairing, std::shared_ptr<NetworkLoop> networkLoop)
        : pairing(std::move(relayPairing)), loop(std::move(networkLoop)) {}

    // Each connection in its own chain of handlers, so a slow relay answer holds up no other.
    void accepted(const std::shared_ptr<TCPStream>& local) {
        std::weak_ptr<Shared> weak = shared_from_this();
        std::shared_ptr<RelayOpening> opening;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (closed) return local->cancel();
            id = nextID++;
            latest = id;
            latestStage = Stage::connecting;
            opening = std::make_shared<RelayOpening>(
                pairing, RelayRole::coordinator,
                [weak, id, local](std::shared_ptr<ByteStream> relay, std::exception_ptr failure) {
                    auto self = weak.lock();
                    if (self) self->forget(id, failure);
                    if (failure) return local->cancel();
                    local->stopWatchingHangup();
                    if (!self) return RelayPipe::splice(local, std::move(relay));
                    self->splice(id, local, std::move(relay));
                },
                [weak, id] {
                    if (auto self = weak.lock()) self->reached(id, Stage::waiting);
                });
            pending.emplace(id, opening);
        }
        // A client that goes away (an SSH client giving up, say) takes its waiting relay open with it. The
        // watch reads nothing: the SSH client's version line, sent at once, stays for the relay pipe.
        std::weak_ptr<RelayOpening> waiting = opening;
        local->watchHangup([waiting] {
            if (auto open = waiting.lock()) open->cancel();
        });
        StepReportingLoop steps(*loop, [weak, id] {
            if (auto self = weak.lock()) self->reached(id, Stage::securing);
        });
        opening->start(steps);
    }

    // The two sides watched, so a relay side that ends while the SSH client still reads counts as a cut.
    void splice(std::uint64_t id, const std::shared_ptr<TCPStream>& local, std::shared_ptr<ByteStream> relay) {
        auto state = std::make_shared<PipeEnds>();
        std::weak_ptr<Shared> weak = shared_from_this();
        auto watchedLocal = std::make_shared<EndWatchedStream>(local, [state, weak](std::error_code) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                state->localEnded = true;
            }
        });
        auto watchedRelay = std::make_shared<EndWatchedStream>(std::move(relay), [state, weak](std::error_code error) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                if (state->localEnded || state->relayEnded) return;
                state->relayEnded = true;
                if (!self->firstCut) self->firstCut = Cut{error};
            }
        });
        reached(id, Stage::joined);
        RelayPipe::splice(std::move(watchedLocal), std::move(watchedRelay));
    }

    void reached(std::uint64_t id, Stage stage) {
        std::lock_guard lock(mutex);
        if (id == latest) latestStage = stage;
    }

    void forget(std::uint64_t id, std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        pending.erase(id);
        // An open given up with its local client (an SSH client whose time ran out) keeps the stage it reached.
        if (!failure || isClosed(failure)) return;
        if (id == latest) latestStage = Stage::failed;
        lastFailure = failure;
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

    struct PipeEnds {
        bool localEnded = false;
        bool relayEnded = false;
    };

    RelayPairing pairing;
    std::shared_ptr<NetworkLoop> loop;
    std::unique_ptr<LoopbackListener> listener;
    std::mutex mutex;
    bool closed = false;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, std::shared_ptr<RelayOpening>> pending;
    std::exception_ptr lastFailure;
    std::uint64_t latest = 0;
    Stage latestStage = Stage::none;
    std::optional<Cut> firstCut;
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

RelayLocalPort::Stage RelayLocalPort::latestStage() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->latestStage;
}

std::optional<RelayLocalPort::Cut> RelayLocalPort::cut() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->firstCut;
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
