#include "HarbinodePlatform/Network/FailureReport.hpp"
#include "HarbinodePlatform/Network/HangupWatch.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/PromptAcknowledgement.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace harbinode {

struct AsioNetworkLoop::State {
    State(std::chrono::milliseconds limit, Report reportTo) : setupLimit(limit), report(std::move(reportTo)) {}
    asio::io_context io;
    std::chrono::milliseconds setupLimit;
    Report report;

    // One line about a failure of the loop's own, where the owner wants it.
    void reportFailure(const std::string& what, std::exception_ptr failure) {
        harbinode::reportFailure(report, what, std::move(failure));
    }
};

namespace {

using LoopState = AsioNetworkLoop::State;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Every loop's thread, so an orderly exit can wait for them to end completely (their thread-local state,
// OpenSSL's included, is released only after the loop's own work). Never destroyed: a thread still running
// when the process exits must not be destroyed joinable.
struct LoopThreads {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
    std::uint64_t nextID = 0;

    // Joins the threads whose loops have finished. Called with the lock held.
    void joinFinished() {
        for (auto id : finished) {
            auto found = threads.find(id);
            if (found == threads.end()) continue;
            found->second.join();
            threads.erase(found);
        }
        finished.clear();
    }
};

LoopThreads& loopThreads() {
    static auto* threads = new LoopThreads;
    return *threads;
}

StreamRead readOutcome(const std::error_code& error, std::size_t count) {
    if (count > 0) return {count, false, {}};
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return {0, true, {}};
    return {0, false, error};
}

// The TLS client context, loaded once per trust store setting: loading the trust store once keeps every later
// connection cheap. A trust store that fails to load is not kept, so the next connection tries again.
struct TrustedContext {
    std::shared_ptr<asio::ssl::context> context;
    std::error_code failure;
};

TrustedContext clientTLSContext() {
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<asio::ssl::context> context;
        std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> setting;
    };
    static auto* cache = new Cache;  // never destroyed: streams may still use it while the process exits
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto setting = std::pair{variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")};
    std::lock_guard lock(cache->mutex);
    if (cache->context && cache->setting == setting) return {cache->context, {}};

    auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ::ERR_clear_error();
    // The defaults pass over a file that cannot be read in silence; a file named on purpose must load.
    if (::SSL_CTX_set_default_verify_paths(made->native_handle()) != 1 ||
        (setting.first && !setting.first->empty() &&
         ::SSL_CTX_load_verify_locations(made->native_handle(), setting.first->c_str(), nullptr) != 1)) {
        const unsigned long error = ::ERR_get_error();
        ::ERR_clear_error();
        return {nullptr, trustStoreFailure(error)};
    }
    std::error_code ignored;
    made->set_verify_mode(asio::ssl::verify_peer, ignored);
    cache->context = made;
    cache->setting = setting;
    return {made, {}};
}

// The steps of one connection attempt; all of it runs on the loop.
struct Attempt {
    Attempt(asio::io_context& io, NetworkLoop::ReadyHandler handler) : timer(io), resolver(io), ready(std::move(handler)) {}
    asio::steady_timer timer;
    asio::ip::tcp::resolver resolver;
    NetworkLoop::ReadyHandler ready;
    NetworkLoop::ConnectedHandler connected;  // TLS only: the TCP connection stands
    bool finished = false;
    bool securing = false;  // the TLS handshake has begun
};

// What the TCP and the TLS stream share: the socket, the loop, the connection attempt.
template <class Interface>
class AsioStreamBase : public Interface {
public:
    explicit AsioStreamBase(std::shared_ptr<LoopState> state)
        : state_(std::move(state)), work_(asio::make_work_guard(state_->io)) {}

    virtual asio::ip::tcp::socket& socket() = 0;

    // Ends the attempt once: the first of completion, failure, timeout and cancel() wins.
    void finishAttempt(std::error_code error) {
        if (!attempt_ || attempt_->finished) return;
        auto attempt = std::move(attempt_);
        attempt->finished = true;
        attempt->timer.cancel();
        attempt->resolver.cancel();
        if (error) closeSocket();
        auto ready = std::move(attempt->ready);
        if (ready) ready(error);
    }

    void closeSocket() {
        std::error_code ignored;
        socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    template <class Work>
    void onLoop(Work&& work) {
        asio::dispatch(state_->io, std::forward<Work>(work));
    }

    std::shared_ptr<LoopState> state_;
    WorkGuard work_;  // the loop runs while a stream of it exists
    std::shared_ptr<Attempt> attempt_;
};

class AsioTCPStream final : public AsioStreamBase<TCPStream>, public std::enable_shared_from_this<AsioTCPStream> {
public:
    explicit AsioTCPStream(std::shared_ptr<LoopState> state) : AsioStreamBase(state), socket_(state->io) {}
    ~AsioTCPStream() override { watch_.stop(); }

    asio::ip::tcp::socket& socket() override { return socket_; }

    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        onLoop([self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
            if (self->socket_.is_open()) acknowledgePromptly(self->socket_.native_handle());
            self->socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          [self, handler = std::move(handler)](std::error_code error, std::size_t count) {
                                              handler(readOutcome(error, count));
                                          });
        });
    }

    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        onLoop([self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
            asio::async_write(self->socket_, asio::buffer(bytes.data(), bytes.size()),
                              [self, handler = std::move(handler)](std::error_code error, std::size_t) { handler(error); });
        });
    }

    void shutdownSend() override {
        onLoop([self = shared_from_this()] {
            std::error_code ignored;
            self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        });
    }

    void cancel() override {
        onLoop([self = shared_from_this()] {
            self->watch_.stop();
            self->finishAttempt(asio::error::operation_aborted);
            self->closeSocket();
        });
    }

    void watchHangup(std::function<void()> onHangup) override {
        onLoop([self = shared_from_this(), onHangup = std::move(onHangup)]() mutable {
            self->watch_.stop();
            if (!self->socket_.is_open()) return;
            self->watch_.start(self->state_->io.get_executor(), self->socket_.native_handle(),
                               [self, onHangup = std::move(onHangup)] { onHangup(); });
        });
    }

    void stopWatchingHangup() override {
        onLoop([self = shared_from_this()] { self->watch_.stop(); });
    }

private:
    asio::ip::tcp::socket socket_;
    HangupWatch watch_;
};

class AsioTLSStream final : public AsioStreamBase<ByteStream>, public std::enable_shared_from_this<AsioTLSStream> {
public:
    AsioTLSStream(std::shared_ptr<LoopState> state, std::shared_ptr<asio::ssl::context> context)
        : AsioStreamBase(state), context_(std::move(context)), stream_(state->io, *context_) {}

    asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }
    asio::ssl::stream<asio::ip::tcp::socket>& tls() { return stream_; }

    // A second read of a transport that has already reported its end is never answered: a read after the
    // peer's end (or a failure) reports the end at once.
    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        onLoop([self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
            if (self->peerEnded_ && self->socket().is_open()) {
                asio::post(self->state_->io, [handler = std::move(handler)] { handler({0, true, {}}); });
                return;
            }
            self->stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          [self, handler = std::move(handler)](std::error_code error, std::size_t count) {
                                              StreamRead read = readOutcome(error, count);
                                              if (read.ended || read.error) self->peerEnded_ = true;
                                              handler(read);
                                          });
        });
    }

    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        onLoop([self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
            asio::async_write(self->stream_, asio::buffer(bytes.data(), bytes.size()),
                              [self, handler = std::move(handler)](std::error_code error, std::size_t) { handler(error); });
        });
    }

    // close_notify, and reading goes on until the peer's end. Asio's shutdown would go on to wait for the
    // peer's close_notify, and OpenSSL fails a stream whose peer still sends data during that wait; so its one
    // call to OpenSSL is made with the peer's close_notify marked as taken, which has it send ours and stop
    // there, and the mark comes off before anything else runs. Once TLS has ended or failed on this stream it
    // can send nothing more, so the TCP end stands in.
    void shutdownSend() override {
        onLoop([self = shared_from_this()] {
            if (self->shutdownStarted_ || !self->socket().is_open()) return;
            self->shutdownStarted_ = true;
            if (self->peerEnded_) {
                std::error_code ignored;
                self->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                return;
            }
            SSL* ssl = self->stream_.native_handle();
            const int received = ::SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN;
            ::SSL_set_shutdown(ssl, ::SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            // Its call to OpenSSL runs within async_shutdown; only writing the alert out is left for later.
            self->stream_.async_shutdown([self](std::error_code) {});
            ::SSL_set_shutdown(ssl, (::SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | received);
        });
    }

    void cancel() override {
        onLoop([self = shared_from_this()] {
            self->finishAttempt(asio::error::operation_aborted);
            self->closeSocket();
        });
    }

private:
    std::shared_ptr<asio::ssl::context> context_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    bool shutdownStarted_ = false;
    bool peerEnded_ = false;  // the peer's end (or a failure) has been seen
};

bool isAddressLiteral(const std::string& host) {
    std::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// Sets up server name and host-name verification on a TLS stream. False when OpenSSL refuses the name.
bool prepareVerification(AsioTLSStream& stream, const std::string& host) {
    SSL* ssl = stream.tls().native_handle();
    if (isAddressLiteral(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// A certificate that failed verification is reported with the verifier's reason (an unknown CA, a name that
// does not match, an expired certificate), which says more than the handshake's "certificate verify failed".
std::error_code withVerificationReason(AsioTLSStream& stream, std::error_code handshakeError) {
    if (!handshakeError || handshakeError.category() != asio::error::get_ssl_category()) return handshakeError;
    const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(handshakeError.value()));
    if (ERR_GET_LIB(packed) != ERR_LIB_SSL || ERR_GET_REASON(packed) != SSL_R_CERTIFICATE_VERIFY_FAILED) {
        return handshakeError;
    }
    const long result = SSL_get_verify_result(stream.tls().native_handle());
    return result == X509_V_OK ? handshakeError : certificateVerificationFailure(result);
}

template <class Stream>
void startConnect(std::shared_ptr<Stream> stream, const std::string& host, std::uint16_t port, bool tls,
                  NetworkLoop::ReadyHandler ready, NetworkLoop::ConnectedHandler connected = {}) {
    auto& io = stream->state_->io;
    stream->onLoop([stream, host, port, tls, ready = std::move(ready), connected = std::move(connected), &io]() mutable {
        auto attempt = std::make_shared<Attempt>(io, std::move(ready));
        attempt->connected = std::move(connected);
        stream->attempt_ = attempt;
        attempt->timer.expires_after(stream->state_->setupLimit);
        attempt->timer.async_wait([stream, attempt](std::error_code error) {
            if (error || attempt->finished) return;
            stream->finishAttempt(attempt->securing ? secureSetupTimeoutCode() : networkTimeoutCode());
        });
        attempt->resolver.async_resolve(
            host, std::to_string(port),
            [stream, attempt, tls](std::error_code error, asio::ip::tcp::resolver::results_type endpoints) {
                if (attempt->finished) return;
                if (error) return stream->finishAttempt(error);
                asio::async_connect(
                    stream->socket(), endpoints,
                    [stream, attempt, tls](std::error_code connectError, const asio::ip::tcp::endpoint&) {
                        if (attempt->finished) return;
                        if (connectError) return stream->finishAttempt(connectError);
                        std::error_code ignored;
                        stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
                        if (tls) {
                            if constexpr (std::is_same_v<Stream, AsioTLSStream>) {
                                attempt->securing = true;
                                if (auto connected = std::move(attempt->connected)) connected();
                                stream->tls().async_handshake(asio::ssl::stream_base::client,
                                                              [stream, attempt](std::error_code handshakeError) {
                                                                  if (attempt->finished) return;
                                                                  stream->finishAttempt(
                                                                      withVerificationReason(*stream, handshakeError));
                                                              });
                                return;
                            }
                        }
                        stream->finishAttempt({});
                    });
            });
    });
}

class AsioLoopbackListener final : public LoopbackListener {
public:
    struct Shared : std::enable_shared_from_this<Shared> {
        Shared(std::shared_ptr<LoopState> loop, NetworkLoop::AcceptHandler handler)
            : state(std::move(loop)), acceptor(state->io), pause(state->io), accept(std::move(handler)) {}

        void acceptNext() {
            auto self = shared_from_this();
            auto stream = std::make_shared<AsioTCPStream>(state);
            acceptor.async_accept(stream->socket(), [self, stream](std::error_code error) {
                if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
                if (error) {
                    // Out of descriptors and the like: pause instead of spinning.
                    self->pause.expires_after(std::chrono::milliseconds(100));
                    self->pause.async_wait([self](std::error_code waited) {
                        if (!waited && self->acceptor.is_open()) self->acceptNext();
                    });
                    return;
                }
                // Waiting for the next one first: whatever the handler does, the listener goes on.
                self->acceptNext();
                std::error_code ignored;
                auto peer = stream->socket().remote_endpoint(ignored);
                if (ignored || !peer.address().is_loopback()) return stream->closeSocket();
                stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
                try {
                    self->accept(stream);
                } catch (...) {
                    self->state->reportFailure("A loopback connection could not be taken", std::current_exception());
                    stream->closeSocket();
                }
            });
        }

        std::shared_ptr<LoopState> state;
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer pause;
        NetworkLoop::AcceptHandler accept;
        std::atomic<bool> closed{false};
    };

    AsioLoopbackListener(std::shared_ptr<LoopState> state, std::uint16_t port, NetworkLoop::AcceptHandler accept)
        : shared_(std::make_shared<Shared>(std::move(state), std::move(accept))) {
        auto& acceptor = shared_->acceptor;
        std::error_code error;
        asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        acceptor.open(endpoint.protocol(), error);
        if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) port_ = acceptor.local_endpoint(error).port();
        if (error) {
            std::error_code ignored;
            acceptor.close(ignored);
            throw NetworkError(NetworkError::Kind::listenFailed, error);
        }
        asio::dispatch(shared_->state->io, [shared = shared_] { shared->acceptNext(); });
    }

    ~AsioLoopbackListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    // Returns once the acceptor is closed, so a connection attempted afterwards is refused.
    void close() override {
        if (shared_->closed.exchange(true)) return;
        auto stop = [shared = shared_] {
            std::error_code ignored;
            shared->acceptor.close(ignored);
            shared->pause.cancel();
        };
        if (shared_->state->io.get_executor().running_in_this_thread()) return stop();
        // The pending accept keeps the loop running until this has run.
        std::promise<void> stopped;
        asio::post(shared_->state->io, [&stop, &stopped] {
            stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
    }

private:
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace

AsioNetworkLoop::AsioNetworkLoop(std::chrono::milliseconds setupLimit, Report report)
    : state_(std::make_shared<State>(setupLimit, std::move(report))) {
    auto guard = std::make_shared<WorkGuard>(asio::make_work_guard(state_->io));
    auto& registry = loopThreads();
    std::lock_guard lock(registry.mutex);
    registry.joinFinished();
    const std::uint64_t id = registry.nextID++;
    // The loop's own reference keeps it alive while it runs; the handle's guard keeps it running while the
    // handle exists, and the streams' guards while any of them does.
    registry.threads.emplace(id, std::thread([state = state_, id]() mutable {
        for (;;) {
            try {
                state->io.run();
                break;
            } catch (...) {
                state->reportFailure("A network event handler failed", std::current_exception());
            }
        }
        state.reset();
        auto& threads = loopThreads();
        std::lock_guard finishedLock(threads.mutex);
        threads.finished.push_back(id);
        threads.changed.notify_all();
    }));
    guard_ = std::move(guard);
}

AsioNetworkLoop::~AsioNetworkLoop() { std::static_pointer_cast<WorkGuard>(guard_)->reset(); }

std::shared_ptr<ByteStream> AsioNetworkLoop::connectTLS(const std::string& host, std::uint16_t port, ReadyHandler ready) {
    return connectTLSInSteps(host, port, std::move(ready), {});
}

std::shared_ptr<ByteStream> AsioNetworkLoop::connectTLSInSteps(const std::string& host, std::uint16_t port,
                                                               ReadyHandler ready, ConnectedHandler connected) {
    TrustedContext trusted = clientTLSContext();
    if (!trusted.context) {
        // A stream that fails at once, with the cause, rather than a certificate refusal later.
        auto stream = std::make_shared<AsioTLSStream>(
            state_, std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client));
        asio::post(state_->io, [stream, ready = std::move(ready), failure = trusted.failure] {
            stream->closeSocket();
            ready(failure);
        });
        return stream;
    }
    auto stream = std::make_shared<AsioTLSStream>(state_, trusted.context);
    if (!prepareVerification(*stream, host)) {
        asio::post(state_->io, [stream, ready = std::move(ready)] {
            stream->closeSocket();
            ready(std::make_error_code(std::errc::invalid_argument));
        });
        return stream;
    }
    startConnect(stream, host, port, true, std::move(ready), std::move(connected));
    return stream;
}

std::shared_ptr<TCPStream> AsioNetworkLoop::connectTCP(const std::string& host, std::uint16_t port, ReadyHandler ready) {
    auto stream = std::make_shared<AsioTCPStream>(state_);
    startConnect(stream, host, port, false, std::move(ready));
    return stream;
}

std::unique_ptr<LoopbackListener> AsioNetworkLoop::listenOnLoopback(std::uint16_t port, AcceptHandler accept) {
    return std::make_unique<AsioLoopbackListener>(state_, port, std::move(accept));
}

bool AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::milliseconds limit) {
    auto& registry = loopThreads();
    std::unique_lock lock(registry.mutex);
    const bool ended = registry.changed.wait_for(lock, limit, [&] { return registry.finished.size() == registry.threads.size(); });
    registry.joinFinished();
    return ended;
}

}  // namespace harbinode
