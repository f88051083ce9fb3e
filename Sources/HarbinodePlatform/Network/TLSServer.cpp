#include "HarbinodePlatform/Network/TLSServer.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace harbinode {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

constexpr std::chrono::seconds kStopLimit{10};

StreamRead tlsReadOutcome(const std::error_code& error, std::size_t count) {
    if (count > 0) return {count, false, {}};
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return {0, true, {}};
    return {0, false, error};
}

std::string peerText(const asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// A minute of silence, then four probes 15 seconds apart.
void keepAlive(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int handle = socket.native_handle();
    const int idle = 60;
    const int interval = 15;
    const int count = 4;
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

class TLSConnection final : public TLSServerStream, public std::enable_shared_from_this<TLSConnection> {
public:
    TLSConnection(asio::ip::tcp::socket socket, asio::ssl::context& context, std::string peer)
        : stream_(std::move(socket), context), peer_(std::move(peer)) {}

    asio::ssl::stream<asio::ip::tcp::socket>& tls() { return stream_; }
    const std::string& peer() const override { return peer_; }

    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        onThread([self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
            self->stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          [self, handler = std::move(handler)](std::error_code error, std::size_t count) {
                                              handler(tlsReadOutcome(error, count));
                                          });
        });
    }

    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        onThread([self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
            asio::async_write(self->stream_, asio::buffer(bytes.data(), bytes.size()),
                              [self, handler = std::move(handler)](std::error_code error, std::size_t) { handler(error); });
        });
    }

    void shutdownSend() override {
        onThread([self = shared_from_this()] {
            std::error_code ignored;
            self->stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        });
    }

    void cancel() override {
        onThread([self = shared_from_this()] { self->close(); });
    }

    void close() {
        std::error_code ignored;
        stream_.next_layer().close(ignored);
    }

private:
    template <class Work>
    void onThread(Work&& work) {
        asio::dispatch(stream_.get_executor(), std::forward<Work>(work));
    }

    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::string peer_;
};

}  // namespace

struct TLSServer::State {
    explicit State(TLSServerOptions settings, AcceptHandler handler)
        : options(std::move(settings)), accept(std::move(handler)) {}

    void acceptNext() {
        acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (error) {
                // Out of descriptors and the like: pause instead of spinning.
                pause.expires_after(std::chrono::milliseconds(100));
                pause.async_wait([this](std::error_code waited) {
                    if (!waited && acceptor.is_open()) acceptNext();
                });
                return;
            }
            keepAlive(socket);
            std::error_code ignored;
            const std::string peer = peerText(socket.remote_endpoint(ignored));
            handshake(std::make_shared<TLSConnection>(std::move(socket), tls, peer));
            acceptNext();
        });
    }

    void handshake(const std::shared_ptr<TLSConnection>& connection) {
        struct Attempt {
            explicit Attempt(asio::io_context& io) : timer(io) {}
            asio::steady_timer timer;
            bool finished = false;
        };
        auto attempt = std::make_shared<Attempt>(io);
        attempt->timer.expires_after(options.handshakeLimit);
        attempt->timer.async_wait([connection, attempt](std::error_code error) {
            if (!error && !attempt->finished) connection->close();
        });
        connection->tls().async_handshake(asio::ssl::stream_base::server, [this, connection, attempt](std::error_code error) {
            attempt->finished = true;
            attempt->timer.cancel();
            if (error) return connection->close();
            std::erase_if(handedOver, [](const std::weak_ptr<TLSConnection>& held) { return held.expired(); });
            handedOver.push_back(connection);
            accept(connection);
        });
    }

    TLSServerOptions options;
    AcceptHandler accept;
    // The context outlives the io_context, whose destruction may still destroy streams.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    std::optional<WorkGuard> work;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::vector<std::weak_ptr<TLSConnection>> handedOver;  // server thread only
    std::thread thread;
    bool stopped = false;
};

TLSServerError::TLSServerError(Kind kind, const std::string& detail)
    : std::runtime_error(std::string(description(kind)) + (detail.empty() ? "" : " (" + detail + ")")), kind_(kind) {}

const char* TLSServerError::description(Kind kind) noexcept {
    switch (kind) {
        case Kind::badAddress: return "The address to listen on is not an IP address.";
        case Kind::badCertificate: return "The certificate chain or its private key could not be used.";
        case Kind::listenFailed: return "The TLS server could not listen on that address and port.";
    }
    return "The TLS server could not listen on that address and port.";
}

TLSServer::TLSServer(TLSServerOptions options, AcceptHandler accept)
    : state_(std::make_shared<State>(std::move(options), std::move(accept))) {
    State& state = *state_;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(state.options.address, error);
    if (error) throw TLSServerError(TLSServerError::Kind::badAddress, state.options.address);

    SSL_CTX_set_min_proto_version(state.tls.native_handle(), TLS1_2_VERSION);
    state.tls.use_certificate_chain(asio::buffer(state.options.certificateChainPEM), error);
    if (!error) state.tls.use_private_key(asio::buffer(state.options.privateKeyPEM), asio::ssl::context::pem, error);
    if (error) throw TLSServerError(TLSServerError::Kind::badCertificate, error.message());

    const asio::ip::tcp::endpoint endpoint(address, state.options.port);
    state.acceptor.open(endpoint.protocol(), error);
    if (!error) state.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) state.acceptor.bind(endpoint, error);
    if (!error) state.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port_ = state.acceptor.local_endpoint(error).port();
    if (error) throw TLSServerError(TLSServerError::Kind::listenFailed, error.message());

    state.work.emplace(asio::make_work_guard(state.io));
    state.acceptNext();
    state.thread = std::thread([&state] {
        for (;;) {
            try {
                state.io.run();
                return;
            } catch (...) {
                // A handler threw; the server serves on.
            }
        }
    });
}

TLSServer::~TLSServer() { stop(); }

void TLSServer::runOnServerThread(const std::function<void()>& work) {
    if (state_->io.get_executor().running_in_this_thread()) return work();
    if (state_->stopped) return;
    auto done = std::make_shared<std::promise<void>>();
    asio::post(state_->io, [work, done] {
        work();
        done->set_value();
    });
    done->get_future().wait_for(kStopLimit);
}

void TLSServer::stop() {
    if (state_->stopped) return;
    runOnServerThread([state = state_.get()] {
        std::error_code ignored;
        state->acceptor.close(ignored);
        state->pause.cancel();
        for (const auto& held : state->handedOver) {
            if (auto connection = held.lock()) connection->close();
        }
        state->handedOver.clear();
    });
    state_->stopped = true;
    state_->work.reset();
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace harbinode
