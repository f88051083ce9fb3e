#include "HarbinodePlatform/Network/TLSServer.hpp"

#include "HarbinodePlatform/Network/FailureReport.hpp"
#include "HarbinodePlatform/Network/HangupWatch.hpp"
#include "HarbinodePlatform/Network/RefusalTally.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <exception>
#include <future>
#include <map>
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
constexpr std::chrono::milliseconds kAcceptPause{100};

StreamRead tlsReadOutcome(const std::error_code& error, std::size_t count) {
    if (count > 0) return {count, false, {}};
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return {0, true, {}};
    return {0, false, error};
}

// What one client controls: its IPv4 address, or the /64 network of its IPv6 address.
std::string sourceOf(const asio::ip::address& address) {
    if (!address.is_v6()) return address.to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type network = v6.to_bytes();
    for (std::size_t i = 8; i < network.size(); ++i) network[i] = 0;
    return asio::ip::address_v6(network).to_string() + "/64";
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
    // `counted`: it counts against its source's unsettled connections until settled or closed.
    TLSConnection(TLSServer::State& state, asio::ip::tcp::socket socket, asio::ssl::context& context, std::string peer,
                  std::string source, bool counted)
        : state_(state), stream_(std::move(socket), context), deadline_(stream_.get_executor()), peer_(std::move(peer)),
          source_(std::move(source)), counted_(counted) {}
    ~TLSConnection() override;

    asio::ssl::stream<asio::ip::tcp::socket>& tls() { return stream_; }
    const std::string& peer() const override { return peer_; }
    const std::string& source() const override { return source_; }

    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        onThread([self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
            self->stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          [self, handler = std::move(handler)](std::error_code error, std::size_t count) {
                                              self->guarded([&] { handler(tlsReadOutcome(error, count)); });
                                          });
        });
    }

    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        onThread([self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
            asio::async_write(self->stream_, asio::buffer(bytes.data(), bytes.size()),
                              [self, handler = std::move(handler)](std::error_code error, std::size_t) {
                                  self->guarded([&] { handler(error); });
                              });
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

    void settle() override;

    void closeAfter(std::chrono::milliseconds limit) override {
        onThread([self = shared_from_this(), limit] {
            if (!self->stream_.next_layer().is_open()) return;
            self->deadline_.expires_after(limit);
            self->deadline_.async_wait([self](std::error_code error) {
                if (!error) self->close();
            });
        });
    }

    void clearDeadline() override {
        onThread([self = shared_from_this()] { self->deadline_.cancel(); });
    }

    void abort() override {
        onThread([self = shared_from_this()] {
            std::error_code ignored;
            self->stream_.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
            self->close();
        });
    }

    void watchHangup(std::function<void()> onHangup) override {
        onThread([self = shared_from_this(), onHangup = std::move(onHangup)]() mutable {
            self->watch_.stop();
            if (!self->stream_.next_layer().is_open()) return;
            self->watch_.start(self->stream_.get_executor(), self->stream_.next_layer().native_handle(),
                               [self, onHangup = std::move(onHangup)] { self->guarded([&] { onHangup(); }); });
        });
    }

    void stopWatchingHangup() override {
        onThread([self = shared_from_this()] { self->watch_.stop(); });
    }

    // Server thread only.
    void close();
    // A handler that throws costs its own connection, and is told.
    template <class Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            handlerFailed(std::current_exception());
        }
    }

private:
    template <class Work>
    void onThread(Work&& work) {
        asio::dispatch(stream_.get_executor(), std::forward<Work>(work));
    }
    void handlerFailed(std::exception_ptr failure);
    void release();

    TLSServer::State& state_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    asio::steady_timer deadline_;
    HangupWatch watch_;
    std::string peer_;
    std::string source_;
    bool counted_;
};

}  // namespace

struct TLSServer::State {
    explicit State(TLSServerOptions settings, AcceptHandler handler)
        : options(std::move(settings)), accept(std::move(handler)) {}

    // The unsettled connections of one source, and its refusals.
    struct Source {
        std::size_t unsettled = 0;
        RefusalTally refusals;
    };

    void acceptNext() {
        acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (error) {
                // Out of descriptors and the like: the connections held go on; pause instead of spinning.
                if (!acceptFailingSince) {
                    acceptFailingSince = std::chrono::steady_clock::now();
                    TLSServerNotice notice;
                    notice.kind = TLSServerNotice::Kind::acceptFailing;
                    notice.error = error;
                    tell(notice);
                }
                pause.expires_after(kAcceptPause);
                pause.async_wait([this](std::error_code waited) {
                    if (!waited && acceptor.is_open()) acceptNext();
                });
                return;
            }
            if (acceptFailingSince) {
                TLSServerNotice notice;
                notice.kind = TLSServerNotice::Kind::acceptingAgain;
                notice.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      *acceptFailingSince);
                acceptFailingSince.reset();
                tell(notice);
            }
            taken(std::move(socket));
            acceptNext();
        });
    }

    void taken(asio::ip::tcp::socket socket) {
        std::error_code error;
        const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
        if (error) return;  // gone already; the socket closes with this scope
        std::string source = sourceOf(endpoint.address());
        if (options.unsettledPerSource > 0) {
            Source& held = sources[source];
            if (held.unsettled >= options.unsettledPerSource) return refused(source, held);
        }
        keepAlive(socket);
        const bool counted = options.unsettledPerSource > 0;
        if (counted) ++sources[source].unsettled;
        handshake(std::make_shared<TLSConnection>(*this, std::move(socket), tls, peerText(endpoint), source, counted));
    }

    // The connection is dropped as it stands (the socket closes when the caller's scope ends).
    void refused(const std::string& source, Source& held) {
        if (auto told = held.refusals.refuse(RefusalTally::Clock::now())) tellRefusals(source, *told);
    }

    void tellRefusals(const std::string& source, const RefusalTally::Told& told) {
        TLSServerNotice notice;
        notice.kind = TLSServerNotice::Kind::refusedSource;
        notice.source = source;
        notice.refused = told.refused;
        notice.more = told.more;
        notice.limit = options.unsettledPerSource;
        tell(notice);
    }

    // A connection no longer counts: settled by its owner, or closed.
    void release(const std::string& source) {
        auto found = sources.find(source);
        if (found == sources.end() || --found->second.unsettled > 0) return;
        const auto told = found->second.refusals.end();
        sources.erase(found);
        if (told) tellRefusals(source, *told);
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
            connection->guarded([&] { accept(connection); });
        });
    }

    void tell(const TLSServerNotice& notice) {
        if (quiet) return;  // stopped: the owner may be gone
        if (options.notice) {
            try {
                return options.notice(notice);
            } catch (...) {
                // Told on standard error below instead.
            }
        }
        std::string line = "harbinode TLS server: ";
        switch (notice.kind) {
            case TLSServerNotice::Kind::refusedSource:
                line += "refused " + std::to_string(notice.refused) + " connection(s) from " + notice.source;
                break;
            case TLSServerNotice::Kind::acceptFailing: line += "cannot accept connections: " + notice.error.message(); break;
            case TLSServerNotice::Kind::acceptingAgain: line += "accepting connections again"; break;
            case TLSServerNotice::Kind::handlerFailed: line += "a handler failed: " + notice.detail; break;
        }
        line += "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    void handlerFailed(std::exception_ptr failure) {
        TLSServerNotice notice;
        notice.kind = TLSServerNotice::Kind::handlerFailed;
        notice.detail = failureText(std::move(failure));
        tell(notice);
    }

    TLSServerOptions options;
    AcceptHandler accept;
    // Server thread only. Declared before the io_context, whose destruction may still release connections.
    std::map<std::string, Source> sources;
    std::optional<std::chrono::steady_clock::time_point> acceptFailingSince;
    // The context outlives the io_context, whose destruction may still destroy streams.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    std::optional<WorkGuard> work;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::vector<std::weak_ptr<TLSConnection>> handedOver;  // server thread only
    std::thread thread;
    bool stopped = false;
    bool quiet = false;  // set on the server's thread as it stops
};

TLSConnection::~TLSConnection() { release(); }

void TLSConnection::settle() {
    onThread([self = shared_from_this()] { self->release(); });
}

void TLSConnection::release() {
    if (!counted_) return;
    counted_ = false;
    state_.release(source_);
}

void TLSConnection::close() {
    std::error_code ignored;
    deadline_.cancel();
    watch_.stop();
    stream_.next_layer().close(ignored);
    release();
}

void TLSConnection::handlerFailed(std::exception_ptr failure) {
    close();
    state_.handlerFailed(std::move(failure));
}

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
                // A handler outside any stream threw: told, and the server serves on.
                state.handlerFailed(std::current_exception());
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
        state->quiet = true;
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
