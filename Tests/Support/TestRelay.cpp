#include "Support/TestRelay.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace harbinode::testing {

namespace {

constexpr std::size_t kHelloLimit = 64;
constexpr std::size_t kPairIDLength = 43;

bool isPairIDCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "HBN1 <role> <pair id>" without its line feed.
std::optional<std::pair<std::string, std::string>> parseHello(const std::string& line) {
    for (const std::string role : {"coordinator", "worker"}) {
        const std::string prefix = "HBN1 " + role + " ";
        if (line.rfind(prefix, 0) != 0) continue;
        std::string id = line.substr(prefix.size());
        if (id.size() != kPairIDLength) return std::nullopt;
        for (char c : id) {
            if (!isPairIDCharacter(c)) return std::nullopt;
        }
        return std::make_pair(role, id);
    }
    return std::nullopt;
}

}  // namespace

struct RelaySession;

struct TestRelay::Impl {
    // The TLS context outlives the io_context, whose destruction may still destroy sessions.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
    bool stopped = false;

    // Relay thread only.
    std::set<std::shared_ptr<RelaySession>> sessions;

    // Shared with the test's thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TestRelayReply reply = TestRelayReply::ok;
    std::vector<TestRelayHello> hellos;
    std::map<std::pair<std::string, std::string>, std::deque<std::shared_ptr<RelaySession>>> waiting;  // (id, role)
    std::size_t refusedClosed = 0;
    std::size_t joins = 0;

    void accept();
    void join(const std::shared_ptr<RelaySession>& earlier, const std::shared_ptr<RelaySession>& later);
};

struct RelaySession : std::enable_shared_from_this<RelaySession> {
    enum class Stage { handshake, hello, waiting, joined, refused, closed };
    struct Item {
        enum class Kind { data, endStream, close } kind;
        std::string bytes;
        std::function<void()> written;
    };

    RelaySession(TestRelay::Impl& owner, asio::ip::tcp::socket socket) : relay(owner), tls(std::move(socket), owner.tls) {}

    void start() {
        auto self = shared_from_this();
        tls.async_handshake(asio::ssl::stream_base::server, [self](std::error_code error) {
            if (error) return self->close();
            self->stage = Stage::hello;
            self->readHello();
        });
    }

    void readHello() {
        auto self = shared_from_this();
        const std::size_t room = kHelloLimit - helloLine.size();
        tls.async_read_some(asio::buffer(buffer.data(), room), [self](std::error_code error, std::size_t count) {
            if (error) return self->close();
            self->helloLine.append(self->buffer.data(), count);
            const auto end = self->helloLine.find('\n');
            if (end == std::string::npos) {
                if (self->helloLine.size() >= kHelloLimit) return self->close();
                return self->readHello();
            }
            self->pending = self->helloLine.substr(end + 1);
            auto hello = parseHello(self->helloLine.substr(0, end));
            if (!hello) return self->close();
            self->role = hello->first;
            self->pairID = hello->second;
            self->arrived();
        });
    }

    void arrived() {
        std::shared_ptr<RelaySession> partner;
        {
            std::lock_guard lock(relay.mutex);
            relay.hellos.push_back({role, pairID, std::chrono::steady_clock::now()});
            auto& others = relay.waiting[{pairID, role == "worker" ? "coordinator" : "worker"}];
            if (!others.empty()) {
                partner = others.front();
                others.pop_front();
            } else {
                relay.waiting[{pairID, role}].push_back(shared_from_this());
                stage = Stage::waiting;
            }
            relay.changed.notify_all();
        }
        if (partner) relay.join(partner, shared_from_this());
        readLoop();
    }

    void readLoop() {
        auto self = shared_from_this();
        tls.async_read_some(asio::buffer(buffer), [self](std::error_code error, std::size_t count) {
            if (error) return self->ended();
            std::string data(self->buffer.data(), count);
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
        if (other->replyOwed) {
            other->replyOwed = false;
            data = "OK\n" + data;
        }
        other->enqueue({Item::Kind::data, std::move(data), std::move(written)});
    }

    void ended() {
        readEnded = true;
        if (stage == Stage::refused) {
            std::lock_guard lock(relay.mutex);
            ++relay.refusedClosed;
            relay.changed.notify_all();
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
                std::error_code ignored;
                tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                queue.pop_front();
                continue;
            }
            writing = true;
            auto self = shared_from_this();
            asio::async_write(tls, asio::buffer(item.bytes), [self](std::error_code error, std::size_t) {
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
        if (wasWaiting) {
            std::lock_guard lock(relay.mutex);
            auto& mine = relay.waiting[{pairID, role}];
            std::erase(mine, shared_from_this());
            relay.changed.notify_all();
        }
        std::error_code ignored;
        tls.next_layer().close(ignored);
        queue.clear();
        auto keep = shared_from_this();
        partner.reset();
        relay.sessions.erase(keep);
    }

    TestRelay::Impl& relay;
    asio::ssl::stream<asio::ip::tcp::socket> tls;
    std::array<char, 65536> buffer{};
    Stage stage = Stage::handshake;
    std::string helloLine;
    std::string pending;
    std::string role;
    std::string pairID;
    std::shared_ptr<RelaySession> partner;
    bool replyOwed = false;
    bool readEnded = false;
    std::deque<Item> queue;
    bool writing = false;
};

void TestRelay::Impl::accept() {
    acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!error) {
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto session = std::make_shared<RelaySession>(*this, std::move(socket));
            sessions.insert(session);
            session->start();
        }
        accept();
    });
}

void TestRelay::Impl::join(const std::shared_ptr<RelaySession>& earlier, const std::shared_ptr<RelaySession>& later) {
    TestRelayReply mode;
    {
        std::lock_guard lock(mutex);
        mode = reply;
        ++joins;
        changed.notify_all();
    }
    earlier->partner = later;
    later->partner = earlier;
    using Item = RelaySession::Item;
    for (const auto& side : {earlier, later}) {
        auto say = [&](std::string text) { side->enqueue({Item::Kind::data, std::move(text), nullptr}); };
        side->stage = RelaySession::Stage::joined;
        switch (mode) {
            case TestRelayReply::ok: say("OK\n"); break;
            case TestRelayReply::splitRecords:
                say("O");
                say("K");
                say("\n");
                break;
            case TestRelayReply::otherLetters:
                side->stage = RelaySession::Stage::refused;
                say("NO\n");
                break;
            case TestRelayReply::withoutLineFeed:
                side->stage = RelaySession::Stage::refused;
                say("OKX");
                break;
            case TestRelayReply::okThenEndOfStream:
                side->stage = RelaySession::Stage::refused;
                say("OK");
                side->enqueue({Item::Kind::close, {}, nullptr});
                break;
            case TestRelayReply::closeAfterOK:
                say("OK\n");
                side->enqueue({Item::Kind::close, {}, nullptr});
                break;
            case TestRelayReply::okWithPartnerBytes:
                if (side->role == "worker") {
                    side->replyOwed = true;
                } else {
                    say("OK\n");
                }
                break;
        }
    }
    // Bytes a party sent before it was joined follow its partner's reply.
    for (const auto& side : {earlier, later}) {
        if (side->stage == RelaySession::Stage::joined && !side->pending.empty()) {
            side->forward(std::exchange(side->pending, {}), nullptr);
        }
    }
}

TestRelay::TestRelay(Options options) : impl_(std::make_shared<Impl>()) {
    const TestCertificateAuthority& authority = options.authority ? *options.authority : trustedTestAuthority();
    const IssuedCertificate issued = authority.issue(options.certificateName);
    std::error_code error;
    impl_->tls.use_certificate_chain(asio::buffer(issued.certificatePEM), error);
    if (!error) impl_->tls.use_private_key(asio::buffer(issued.privateKeyPEM), asio::ssl::context::pem, error);
    if (error) throw std::runtime_error("test relay certificate: " + error.message());

    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port_ = acceptor.local_endpoint(error).port();
    if (error) throw std::runtime_error("test relay cannot listen: " + error.message());

    impl_->work.emplace(asio::make_work_guard(impl_->io));
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (...) {
            }
        }
    });
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    std::promise<void> closed;
    asio::post(impl_->io, [impl = impl_.get(), &closed] {
        std::error_code ignored;
        impl->acceptor.close(ignored);
        auto sessions = impl->sessions;
        for (const auto& session : sessions) session->close();
        closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(10));
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.clear();
}

void TestRelay::setReply(TestRelayReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->reply = reply;
}

std::vector<TestRelayHello> TestRelay::hellos() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hellos;
}

bool TestRelay::waitForHellos(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->hellos.size() >= count; });
}

std::size_t TestRelay::waiting(const std::string& pairID, const std::string& role) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->waiting.find({pairID, role});
    return found == impl_->waiting.end() ? 0 : found->second.size();
}

bool TestRelay::waitForWaiting(const std::string& pairID, const std::string& role, std::size_t count,
                               std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        auto found = impl_->waiting.find({pairID, role});
        return (found == impl_->waiting.end() ? 0 : found->second.size()) == count;
    });
}

std::size_t TestRelay::refusedClosedByClient() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refusedClosed;
}

bool TestRelay::waitForRefusedClosedByClient(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->refusedClosed >= count; });
}

std::size_t TestRelay::joins() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->joins;
}

}  // namespace harbinode::testing
