#include "harbinode-relay/RelayServer.hpp"

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

namespace harbinode {

namespace {

constexpr std::size_t kHelloLimit = 64;
constexpr std::size_t kPairIDLength = 43;

bool isPairIDCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "HBN1 <role> <pair id>" without its line feed.
std::optional<std::pair<RelayRole, std::string>> parseHello(const std::string& line) {
    for (const RelayRole role : {RelayRole::coordinator, RelayRole::worker}) {
        const std::string prefix = std::string("HBN1 ") + relayRoleRawValue(role) + " ";
        if (!line.starts_with(prefix)) continue;
        std::string id = line.substr(prefix.size());
        if (id.size() != kPairIDLength) return std::nullopt;
        for (char c : id) {
            if (!isPairIDCharacter(c)) return std::nullopt;
        }
        return std::make_pair(role, std::move(id));
    }
    return std::nullopt;
}

RelayRole otherRole(RelayRole role) { return role == RelayRole::worker ? RelayRole::coordinator : RelayRole::worker; }

struct Pipe {
    std::uint64_t number = 0;
    std::string pairID;
    std::chrono::steady_clock::time_point joinedAt;
    std::string workerPeer;
    std::string coordinatorPeer;
    std::uint64_t toWorker = 0;
    std::uint64_t toCoordinator = 0;
    int open = 2;
};

RelayEvent pipeEvent(RelayEvent::Kind kind, const Pipe& pipe) {
    RelayEvent event;
    event.kind = kind;
    event.pairID = pipe.pairID;
    event.pipe = pipe.number;
    event.workerPeer = pipe.workerPeer;
    event.coordinatorPeer = pipe.coordinatorPeer;
    return event;
}

struct Session;

}  // namespace

struct RelayServer::Impl {
    using Key = std::pair<std::string, RelayRole>;  // (pair id, role)

    // Declared first, so it goes last: the streams must not outlive it.
    std::unique_ptr<TLSServer> server;
    Options options;
    // Relay thread only.
    std::set<std::shared_ptr<Session>> sessions;
    std::map<Key, std::deque<std::shared_ptr<Session>>> waiting;
    std::uint64_t nextPipe = 1;

    void emit(const RelayEvent& event) const {
        if (options.events) options.events(event);
    }
    std::size_t waitingCount(const std::string& pairID, RelayRole role) const {
        auto found = waiting.find({pairID, role});
        return found == waiting.end() ? 0 : found->second.size();
    }
    void emitWaiting(RelayEvent::Kind kind, RelayRole role, const std::string& pairID) {
        for (const RelayRole side : {RelayRole::worker, RelayRole::coordinator}) {
            auto found = waiting.find({pairID, side});
            if (found != waiting.end() && found->second.empty()) waiting.erase(found);
        }
        RelayEvent event;
        event.kind = kind;
        event.role = role;
        event.pairID = pairID;
        event.waitingWorkers = waitingCount(pairID, RelayRole::worker);
        event.waitingCoordinators = waitingCount(pairID, RelayRole::coordinator);
        emit(event);
    }
    void join(const std::shared_ptr<Session>& earlier, const std::shared_ptr<Session>& later);
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
    enum class Stage { hello, waiting, joined, refused, closed };
    struct Item {
        enum class Kind { data, endStream, close } kind;
        std::string bytes;
        std::function<void()> written;
    };

    Session(RelayServer::Impl& owner, std::shared_ptr<TLSServerStream> accepted)
        : relay(owner), stream(std::move(accepted)) {}

    void readHello() {
        auto self = shared_from_this();
        const std::size_t room = kHelloLimit - helloLine.size();
        stream->readSome(std::span(buffer.data(), room), [self](StreamRead read) {
            if (read.count == 0) return self->close();
            self->helloLine.append(reinterpret_cast<const char*>(self->buffer.data()), read.count);
            const auto end = self->helloLine.find('\n');
            if (end == std::string::npos) {
                if (self->helloLine.size() >= kHelloLimit) return self->close();
                return self->readHello();
            }
            self->pending = self->helloLine.substr(end + 1);
            auto hello = parseHello(self->helloLine.substr(0, end));
            if (!hello) return self->close();
            self->role = hello->first;
            self->pairID = std::move(hello->second);
            self->arrived();
        });
    }

    void arrived() {
        std::shared_ptr<Session> partner;
        auto& others = relay.waiting[{pairID, otherRole(role)}];
        if (!others.empty()) {
            partner = others.front();
            others.pop_front();
        } else {
            relay.waiting[{pairID, role}].push_back(shared_from_this());
            stage = Stage::waiting;
        }
        relay.emitWaiting(RelayEvent::Kind::hello, role, pairID);
        if (partner) relay.join(partner, shared_from_this());
        readLoop();
    }

    void readLoop() {
        auto self = shared_from_this();
        stream->readSome(std::span(buffer), [self](StreamRead read) {
            if (read.count == 0) return self->ended();
            std::string data(reinterpret_cast<const char*>(self->buffer.data()), read.count);
            switch (self->stage) {
                case Stage::waiting: self->pending += data; return self->readLoop();
                case Stage::refused: return self->readLoop();
                case Stage::joined: return self->forward(std::move(data), [self] { self->readLoop(); });
                default: return;
            }
        });
    }

    // One chunk in flight: the next read starts once the partner has taken this one.
    void forward(std::string data, std::function<void()> written) {
        auto other = partner;
        if (!other || other->stage == Stage::closed) return close();
        if (pipe) (other->role == RelayRole::worker ? pipe->toWorker : pipe->toCoordinator) += data.size();
        if (!other->owedReply.empty()) data = std::exchange(other->owedReply, {}) + data;
        other->enqueue({Item::Kind::data, std::move(data), std::move(written)});
    }

    void ended() {
        readEnded = true;
        if (stage == Stage::refused) {
            RelayEvent event;
            event.kind = RelayEvent::Kind::refusedClosedByClient;
            event.role = role;
            event.pairID = pairID;
            relay.emit(event);
        }
        if (stage != Stage::joined || !partner) return close();
        // The end passes on as a TCP end; once both directions have ended, both close.
        partner->enqueue({Item::Kind::endStream, {}, nullptr});
        if (partner->readEnded) {
            partner->enqueue({Item::Kind::close, {}, nullptr});
            enqueue({Item::Kind::close, {}, nullptr});
        }
    }

    void enqueue(Item item) {
        if (stage == Stage::closed) return;
        queue.push_back(std::move(item));
        if (!writing) writeNext();
    }

    void writeNext() {
        while (!queue.empty() && stage != Stage::closed) {
            Item& item = queue.front();
            if (item.kind == Item::Kind::close) return close();
            if (item.kind == Item::Kind::endStream) {
                stream->shutdownSend();
                queue.pop_front();
                continue;
            }
            writing = true;
            auto self = shared_from_this();
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.bytes.data());
            stream->write(std::span(bytes, item.bytes.size()), [self](std::error_code error) {
                self->writing = false;
                if (error || self->stage == Stage::closed) {
                    if (self->partner) self->partner->close();
                    return self->close();
                }
                auto written = std::move(self->queue.front().written);
                self->queue.pop_front();
                if (written) written();
                self->writeNext();
            });
            return;
        }
    }

    void close() {
        if (stage == Stage::closed) return;
        const bool wasWaiting = stage == Stage::waiting;
        stage = Stage::closed;
        auto keep = shared_from_this();
        if (wasWaiting) {
            std::erase(relay.waiting[{pairID, role}], keep);
            relay.emitWaiting(RelayEvent::Kind::gaveUp, role, pairID);
        }
        stream->cancel();
        queue.clear();
        partner.reset();
        if (pipe && --pipe->open == 0) {
            RelayEvent event = pipeEvent(RelayEvent::Kind::closed, *pipe);
            event.bytesToWorker = pipe->toWorker;
            event.bytesToCoordinator = pipe->toCoordinator;
            event.lasted =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pipe->joinedAt);
            relay.emit(event);
        }
        pipe.reset();
        relay.sessions.erase(keep);
    }

    RelayServer::Impl& relay;
    std::shared_ptr<TLSServerStream> stream;
    std::array<std::uint8_t, 65536> buffer{};
    Stage stage = Stage::hello;
    std::string helloLine;
    std::string pending;  // what a waiting party sent after its hello
    RelayRole role = RelayRole::worker;
    std::string pairID;
    std::shared_ptr<Session> partner;
    std::shared_ptr<Pipe> pipe;
    std::string owedReply;  // an answer held back for the partner's first bytes
    bool readEnded = false;
    std::deque<Item> queue;
    bool writing = false;
};

}  // namespace

void RelayServer::Impl::join(const std::shared_ptr<Session>& earlier, const std::shared_ptr<Session>& later) {
    auto pipe = std::make_shared<Pipe>();
    pipe->number = nextPipe++;
    pipe->pairID = later->pairID;
    pipe->joinedAt = std::chrono::steady_clock::now();
    for (const auto& side : {earlier, later}) {
        (side->role == RelayRole::worker ? pipe->workerPeer : pipe->coordinatorPeer) = side->stream->peer();
    }
    earlier->partner = later;
    later->partner = earlier;
    earlier->pipe = pipe;
    later->pipe = pipe;
    emit(pipeEvent(RelayEvent::Kind::joined, *pipe));

    using Item = Session::Item;
    for (const auto& side : {earlier, later}) {
        const RelayAnswer answer = options.answer ? options.answer(side->role) : RelayAnswer{};
        side->stage = answer.passOn ? Session::Stage::joined : Session::Stage::refused;
        for (const auto& write : answer.writes) {
            if (answer.withPartnersFirstBytes) {
                side->owedReply += write;
            } else {
                side->enqueue({Item::Kind::data, write, nullptr});
            }
        }
        if (answer.closeAfter) side->enqueue({Item::Kind::close, {}, nullptr});
    }
    // Bytes a party sent before it was joined follow its partner's answer.
    for (const auto& side : {earlier, later}) {
        if (side->stage == Session::Stage::joined && !side->pending.empty()) {
            side->forward(std::exchange(side->pending, {}), nullptr);
        }
    }
}

RelayServer::RelayServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<TLSServer>(impl_->options.listen, [impl](std::shared_ptr<TLSServerStream> stream) {
        auto session = std::make_shared<Session>(*impl, std::move(stream));
        impl->sessions.insert(session);
        session->readHello();
    });
}

RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const { return impl_->server->port(); }

void RelayServer::stop() {
    Impl* impl = impl_.get();
    impl->server->runOnServerThread([impl] {
        const auto sessions = impl->sessions;
        for (const auto& session : sessions) session->close();
        impl->sessions.clear();
        impl->waiting.clear();
    });
    impl->server->stop();
}

}  // namespace harbinode
