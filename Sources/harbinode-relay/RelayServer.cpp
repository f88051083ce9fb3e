#include "harbinode-relay/RelayServer.hpp"

#include "HarbinodePlatform/Network/FailureReport.hpp"
#include "HarbinodePlatform/Network/RefusalTally.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace harbinode {

namespace {

constexpr std::size_t kHelloBytes = 64;
constexpr std::size_t kPairIDLength = 43;
// A waiting party is read in small steps (an SSH client's first flight takes one or two); a joined one in large.
constexpr std::size_t kWaitingReadBytes = 4096;
constexpr std::size_t kPipeReadBytes = 65536;

using Clock = std::chrono::steady_clock;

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
    Clock::time_point joinedAt;
    std::string workerPeer;
    std::string coordinatorPeer;
    std::string workerSource;
    std::string coordinatorSource;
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
    event.workerSource = pipe.workerSource;
    event.coordinatorSource = pipe.coordinatorSource;
    return event;
}

struct Session;

}  // namespace

struct RelayServer::Impl {
    using Key = std::pair<std::string, RelayRole>;  // (pair id, role)

    // The parties of one role waiting on one pair id, and those refused there.
    struct Waiters {
        std::deque<std::shared_ptr<Session>> queue;
        RefusalTally refusals;
    };

    // Declared first, so it goes last: the streams must not outlive it.
    std::unique_ptr<TLSServer> server;
    Options options;
    // Relay thread only.
    std::set<std::shared_ptr<Session>> sessions;
    std::map<Key, Waiters> waiting;
    std::uint64_t nextPipe = 1;

    void emit(const RelayEvent& event) const {
        if (options.events) options.events(event);
    }
    std::size_t waitingCount(const std::string& pairID, RelayRole role) const {
        auto found = waiting.find({pairID, role});
        return found == waiting.end() ? 0 : found->second.queue.size();
    }
    void emitWaiting(RelayEvent::Kind kind, RelayRole role, const std::string& pairID) {
        for (const RelayRole side : {RelayRole::worker, RelayRole::coordinator}) {
            auto found = waiting.find({pairID, side});
            if (found == waiting.end() || !found->second.queue.empty()) continue;
            const auto told = found->second.refusals.end();
            waiting.erase(found);
            if (told) tellRefusedWaiters(pairID, side, *told, {});
        }
        RelayEvent event;
        event.kind = kind;
        event.role = role;
        event.pairID = pairID;
        event.waitingWorkers = waitingCount(pairID, RelayRole::worker);
        event.waitingCoordinators = waitingCount(pairID, RelayRole::coordinator);
        emit(event);
    }
    void tellRefusedWaiters(const std::string& pairID, RelayRole role, const RefusalTally::Told& told,
                            const std::string& peer) {
        RelayEvent event;
        event.kind = RelayEvent::Kind::refusedWaiter;
        event.role = role;
        event.pairID = pairID;
        event.peer = peer;
        event.refused = told.refused;
        event.more = told.more;
        event.limit = options.waitersPerPairAndRole;
        emit(event);
    }
    void join(const std::shared_ptr<Session>& earlier, const std::shared_ptr<Session>& later);
    void notice(const TLSServerNotice& notice);
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
    enum class Stage { hello, waiting, joined, refused, closed };
    struct Item {
        enum class Kind { data, endStream, close } kind;
        std::string owned;
        std::span<const std::uint8_t> view;  // instead of `owned`: bytes in the partner's read buffer
        std::function<void()> written;
        std::span<const std::uint8_t> bytes() const {
            if (!view.empty()) return view;
            return std::span(reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size());
        }
    };

    Session(RelayServer::Impl& owner, std::shared_ptr<TLSServerStream> accepted)
        : relay(owner), stream(std::move(accepted)) {}

    void start() {
        stream->closeAfter(relay.options.helloLimit);
        readHello();
    }

    // Every completion runs through here: a handler that throws costs this session (and its pipe) only.
    template <class Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void readHello() {
        if (buffer.size() < kHelloBytes) buffer.resize(kHelloBytes);
        const std::size_t room = kHelloBytes - helloLine.size();
        stream->readSome(std::span(buffer.data(), room), [self = shared_from_this()](StreamRead read) {
            self->guarded([&] { self->onHello(read); });
        });
    }

    void onHello(const StreamRead& read) {
        if (stage == Stage::closed) return;
        if (read.count == 0) return close();
        helloLine.append(reinterpret_cast<const char*>(buffer.data()), read.count);
        const auto end = helloLine.find('\n');
        if (end == std::string::npos) {
            if (helloLine.size() >= kHelloBytes) return close();
            return readHello();
        }
        pending = helloLine.substr(end + 1);
        auto hello = parseHello(helloLine.substr(0, end));
        helloLine.clear();
        if (!hello) return close();
        role = hello->first;
        pairID = std::move(hello->second);
        std::vector<std::uint8_t>().swap(buffer);  // a waiting party takes one only once it sends more
        stream->clearDeadline();
        arrived();
    }

    void arrived() {
        auto self = shared_from_this();
        auto others = relay.waiting.find({pairID, otherRole(role)});
        if (others != relay.waiting.end() && !others->second.queue.empty()) {
            partner = others->second.queue.front();
            others->second.queue.pop_front();
            partner->partner = self;  // at once, so that a failure from here on takes both
        } else {
            auto& mine = relay.waiting[{pairID, role}];
            const std::size_t limit = relay.options.waitersPerPairAndRole;
            if (limit > 0 && mine.queue.size() >= limit) return refuseAsWaiter(mine);
            mine.queue.push_back(self);
            stage = Stage::waiting;
        }
        relay.emitWaiting(RelayEvent::Kind::hello, role, pairID);
        if (partner) relay.join(partner, self);
        readLoop();
    }

    void refuseAsWaiter(RelayServer::Impl::Waiters& waiters) {
        if (auto told = waiters.refusals.refuse(Clock::now())) {
            relay.tellRefusedWaiters(pairID, role, *told, told->more ? std::string() : stream->peer());
        }
        close();
    }

    // The next read, once none is in flight and the partner has written the last one out of the buffer. A
    // waiting party is read only until it has sent the early bytes' bound. An idle session holds no buffer: it
    // takes one once there is something to read, and keeps it only while its reads fill it.
    void readLoop() {
        if (stage == Stage::closed || reading || lentBuffer || paused) return;
        if (!buffer.empty()) return readInto();
        reading = true;
        stream->awaitReadable([self = shared_from_this()](std::error_code error) {
            self->reading = false;
            self->guarded([&] {
                if (self->stage == Stage::closed) return;
                if (error) return self->onRead({0, false, error});
                self->readInto();
            });
        });
    }

    void readInto() {
        if (stage == Stage::closed || reading || lentBuffer || paused) return;
        std::size_t room = kPipeReadBytes;
        if (stage == Stage::waiting) {
            const std::size_t bound = std::max<std::size_t>(relay.options.earlyBytes, 1);
            room = std::min(kWaitingReadBytes, bound - std::min(bound, pending.size()));
            if (room == 0) return pause();
        }
        if (buffer.size() < room) buffer.resize(room);
        reading = true;
        stream->readSome(std::span(buffer.data(), room), [self = shared_from_this(), room](StreamRead read) {
            self->reading = false;
            self->drained = read.count < room;
            self->guarded([&] { self->onRead(read); });
        });
    }

    // The read's bytes are out of the buffer: it goes back once reads no longer fill it.
    void doneWithBuffer() {
        if (drained) std::vector<std::uint8_t>().swap(buffer);
    }

    void onRead(const StreamRead& read) {
        if (stage == Stage::closed) return;
        if (read.count == 0) {
            if (read.error) return broke();
            return ended();
        }
        switch (stage) {
            case Stage::waiting:
                pending.append(reinterpret_cast<const char*>(buffer.data()), read.count);
                doneWithBuffer();
                return readLoop();
            case Stage::refused: doneWithBuffer(); return readLoop();
            case Stage::joined: return forwardRead(read.count);
            default: return;
        }
    }

    // Back-pressure: nothing more is read until the party is joined, but a party that goes away is noticed.
    void pause() {
        paused = true;
        stream->watchHangup([self = shared_from_this()] {
            self->guarded([&] {
                if (self->stage == Stage::waiting) self->close();
            });
        });
    }

    void resume() {
        if (!paused) return;
        paused = false;
        stream->stopWatchingHangup();
    }

    // One chunk in flight: the partner writes it straight from the read buffer, and the next read starts once
    // it has.
    void forwardRead(std::size_t count) {
        auto other = partner;
        if (!other || other->stage == Stage::closed) return abort();
        countTowards(*other, count);
        auto self = shared_from_this();
        Item item{Item::Kind::data, {}, {}, nullptr};
        if (!other->owedReply.empty()) {
            item.owned = std::exchange(other->owedReply, {}) + std::string(reinterpret_cast<const char*>(buffer.data()), count);
            doneWithBuffer();
            item.written = [self] { self->readLoop(); };
        } else {
            item.view = std::span<const std::uint8_t>(buffer.data(), count);
            lentBuffer = true;
            item.written = [self] {
                self->lentBuffer = false;
                self->doneWithBuffer();
                self->readLoop();
            };
        }
        other->enqueue(std::move(item));
    }

    // What the party sent before it was joined, after its partner's answer.
    void forwardPending() {
        auto other = partner;
        if (!other || pending.empty()) return;
        countTowards(*other, pending.size());
        Item item{Item::Kind::data, std::exchange(other->owedReply, {}) + std::exchange(pending, {}), {}, nullptr};
        item.written = [self = shared_from_this()] { self->readLoop(); };
        other->enqueue(std::move(item));
    }

    void countTowards(const Session& other, std::size_t count) {
        if (pipe) (other.role == RelayRole::worker ? pipe->toWorker : pipe->toCoordinator) += count;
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
        // The end passes on as TLS's end and then TCP's; once both directions have ended, both close.
        partner->enqueue({Item::Kind::endStream, {}, {}, nullptr});
        if (partner->readEnded) {
            partner->enqueue({Item::Kind::close, {}, {}, nullptr});
            enqueue({Item::Kind::close, {}, {}, nullptr});
        }
    }

    // A read failed: the partner must not take it for the end of the stream.
    void broke() {
        if (partner) partner->abort();
        abort();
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
            stream->write(item.bytes(), [self = shared_from_this()](std::error_code error) {
                self->writing = false;
                self->guarded([&] { self->onWritten(error); });
            });
            return;
        }
    }

    void onWritten(std::error_code error) {
        if (stage == Stage::closed) return queue.clear();
        if (error) {
            // This side broke: its partner learns it as an abort, as it would from a failed read.
            if (partner) partner->abort();
            return abort();
        }
        auto written = std::move(queue.front().written);
        queue.pop_front();
        if (written) written();
        writeNext();
    }

    void failed(std::exception_ptr failure) {
        auto keep = shared_from_this();
        RelayEvent event;
        event.kind = RelayEvent::Kind::failed;
        event.role = role;
        event.pairID = pairID;
        event.peer = stream->peer();
        event.detail = failureText(failure);
        try {
            relay.emit(event);
        } catch (...) {
            reportFailure(nullptr, "harbinode-relay: closed the connection from " + event.peer + " after a failure",
                          failure);
        }
        if (auto other = partner) other->abort();
        abort();
    }

    void close() { end(false); }
    void abort() { end(true); }

    void end(bool aborting) {
        if (stage == Stage::closed) return;
        const bool wasWaiting = stage == Stage::waiting;
        stage = Stage::closed;
        auto keep = shared_from_this();
        if (aborting) {
            stream->abort();
        } else {
            stream->cancel();
        }
        // A write in flight keeps its bytes (and the partner whose buffer they may be) until it completes.
        queue.erase(writing && !queue.empty() ? std::next(queue.begin()) : queue.begin(), queue.end());
        partner.reset();
        auto ending = std::exchange(pipe, nullptr);
        relay.sessions.erase(keep);
        // Told once the relay's own state is whole again, so an event handler that fails leaves nothing behind.
        if (wasWaiting) {
            auto found = relay.waiting.find({pairID, role});
            if (found != relay.waiting.end()) std::erase(found->second.queue, keep);
            relay.emitWaiting(RelayEvent::Kind::gaveUp, role, pairID);
        }
        if (ending && --ending->open == 0) {
            RelayEvent event = pipeEvent(RelayEvent::Kind::closed, *ending);
            event.bytesToWorker = ending->toWorker;
            event.bytesToCoordinator = ending->toCoordinator;
            event.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ending->joinedAt);
            relay.emit(event);
        }
    }

    RelayServer::Impl& relay;
    std::shared_ptr<TLSServerStream> stream;
    std::vector<std::uint8_t> buffer;  // grows with the stage: the hello, a waiting party's steps, the pipe's
    Stage stage = Stage::hello;
    std::string helloLine;
    std::string pending;  // what a waiting party sent after its hello, up to the early bytes' bound
    RelayRole role = RelayRole::worker;
    std::string pairID;
    std::shared_ptr<Session> partner;
    std::shared_ptr<Pipe> pipe;
    std::string owedReply;  // an answer held back for the partner's first bytes
    bool readEnded = false;
    bool reading = false;     // a read is in flight
    bool lentBuffer = false;  // the partner has yet to write bytes out of `buffer`
    bool paused = false;      // waiting, with the early bytes' bound reached
    bool drained = true;      // the last read took all there was: the buffer goes back once it is written
    std::deque<Item> queue;
    bool writing = false;
};

}  // namespace

void RelayServer::Impl::join(const std::shared_ptr<Session>& earlier, const std::shared_ptr<Session>& later) {
    auto pipe = std::make_shared<Pipe>();
    pipe->number = nextPipe++;
    pipe->pairID = later->pairID;
    pipe->joinedAt = Clock::now();
    for (const auto& side : {earlier, later}) {
        (side->role == RelayRole::worker ? pipe->workerPeer : pipe->coordinatorPeer) = side->stream->peer();
        (side->role == RelayRole::worker ? pipe->workerSource : pipe->coordinatorSource) = side->stream->source();
    }
    earlier->partner = later;
    later->partner = earlier;
    earlier->pipe = pipe;
    later->pipe = pipe;
    for (const auto& side : {earlier, later}) {
        side->stage = Session::Stage::joined;
        side->stream->settle();
    }
    emit(pipeEvent(RelayEvent::Kind::joined, *pipe));

    using Item = Session::Item;
    for (const auto& side : {earlier, later}) {
        const RelayAnswer answer = options.answer ? options.answer(side->role) : RelayAnswer{};
        side->stage = answer.passOn ? Session::Stage::joined : Session::Stage::refused;
        for (const auto& write : answer.writes) {
            if (answer.withPartnersFirstBytes) {
                side->owedReply += write;
            } else {
                side->enqueue({Item::Kind::data, write, {}, nullptr});
            }
        }
        if (answer.closeAfter) side->enqueue({Item::Kind::close, {}, {}, nullptr});
    }
    // Bytes a party sent before it was joined follow its partner's answer; one whose reading stopped at the
    // bound reads on once they are written.
    for (const auto& side : {earlier, later}) {
        side->resume();
        if (side->stage == Session::Stage::joined && !side->pending.empty()) {
            side->forwardPending();
        } else {
            std::string().swap(side->pending);
            side->readLoop();
        }
    }
}

void RelayServer::Impl::notice(const TLSServerNotice& notice) {
    RelayEvent event;
    switch (notice.kind) {
        case TLSServerNotice::Kind::refusedSource:
        case TLSServerNotice::Kind::madeRoom:
            event.kind = notice.kind == TLSServerNotice::Kind::madeRoom ? RelayEvent::Kind::madeRoom
                                                                        : RelayEvent::Kind::refusedAddress;
            switch (notice.bound) {
                case TLSServerNotice::Bound::unsettled: event.bound = RelayEvent::Bound::unjoined; break;
                case TLSServerNotice::Bound::held: event.bound = RelayEvent::Bound::connections; break;
                case TLSServerNotice::Bound::total: event.bound = RelayEvent::Bound::total; break;
            }
            event.source = notice.source;
            event.peer = notice.peer;
            event.refused = notice.refused;
            event.more = notice.more;
            event.limit = notice.limit;
            break;
        case TLSServerNotice::Kind::acceptFailing:
            event.kind = RelayEvent::Kind::acceptFailing;
            event.detail = notice.error.message();
            break;
        case TLSServerNotice::Kind::acceptingAgain:
            event.kind = RelayEvent::Kind::acceptingAgain;
            event.lasted = notice.lasted;
            break;
        case TLSServerNotice::Kind::handlerFailed:
            event.kind = RelayEvent::Kind::failed;
            event.peer = notice.peer;
            event.detail = notice.detail;
            break;
    }
    emit(event);
}

RelayServer::RelayServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    Impl* impl = impl_.get();
    TLSServerOptions listen = impl->options.listen;
    listen.unsettledPerSource = impl->options.unjoinedPerAddress;
    listen.heldPerSource = impl->options.connectionsPerAddress;
    listen.total = impl->options.totalConnections;
    listen.notice = [impl](const TLSServerNotice& notice) { impl->notice(notice); };
    impl_->server = std::make_unique<TLSServer>(std::move(listen), [impl](std::shared_ptr<TLSServerStream> stream) {
        auto session = std::make_shared<Session>(*impl, std::move(stream));
        impl->sessions.insert(session);
        session->guarded([&] { session->start(); });
    });
}

RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const { return impl_->server->port(); }

void RelayServer::stop() {
    Impl* impl = impl_.get();
    impl->server->runOnServerThread([impl] {
        const auto sessions = impl->sessions;
        for (const auto& session : sessions) {
            try {
                session->close();
            } catch (...) {
                // An event handler that fails while the relay stops changes nothing: it stops all the same.
            }
        }
        impl->sessions.clear();
        impl->waiting.clear();
    });
    impl->server->stop();
}

}  // namespace harbinode
