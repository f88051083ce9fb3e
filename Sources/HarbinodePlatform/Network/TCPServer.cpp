#include "HarbinodePlatform/Network/TCPServer.hpp"

#include "HarbinodePlatform/Network/FailureReport.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace harbinode {

struct TCPServer::State : std::enable_shared_from_this<TCPServer::State> {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    HandlerFactory factory;
    std::function<void(const std::string&)> report;
    std::size_t maximumReadBytes = 131072;
    std::thread networkThread;

    std::mutex mutex;
    std::condition_variable idle;
    int responders = 0;
    bool stopped = false;

    void accept();
    void reportFailure(const char* what, std::exception_ptr failure);
};

namespace {

// A connection lives as long as a pending operation or a responder holds it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The state outlives every connection: pending handlers are destroyed with its io_context.
    Connection(TCPServer::State* state, asio::ip::tcp::socket socket, std::unique_ptr<TCPConnectionHandler> handler)
        : state_(state), socket_(std::move(socket)), handler_(std::move(handler)),
          buffer_(state_->maximumReadBytes), drainTimer_(state_->io) {}

    void start() { readStep(); }

private:
    void readStep() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buffer_), [self](const asio::error_code& error, std::size_t count) {
            self->onRead(error, count);
        });
    }

    void onRead(const asio::error_code& error, std::size_t count) {
        bool peerFinished = error == asio::error::eof;
        bool failed = error && !peerFinished;
        if (error == asio::error::operation_aborted) return close();
        TCPReadAction action = TCPReadAction::close;
        try {
            action = handler_->received(std::string_view(buffer_.data(), count), peerFinished, failed);
        } catch (...) {
            state_->reportFailure("A request could not be read", std::current_exception());
            action = TCPReadAction::close;
        }
        if (action == TCPReadAction::readMore && !peerFinished && !failed) return readStep();
        if (action == TCPReadAction::respond) return respondOffThread();
        close();
    }

    void respondOffThread() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopped) return close();
            ++state_->responders;
        }
        auto self = shared_from_this();
        auto keep = state_->shared_from_this();
        try {
            startResponder(self, keep);
        } catch (const std::system_error&) {
            // No thread to spare: this one connection is dropped, the listener goes on.
            {
                std::lock_guard lock(keep->mutex);
                --keep->responders;
                keep->idle.notify_all();
            }
            close();
        }
    }

    static void startResponder(std::shared_ptr<Connection> self, std::shared_ptr<TCPServer::State> keep) {
        std::thread([self, keep]() mutable {
            std::optional<std::string> reply;
            try {
                reply = self->handler_->respond();
            } catch (...) {
                keep->reportFailure("A reply could not be made", std::current_exception());
                reply.reset();
            }
            asio::post(self->state_->io, [self, reply = std::move(reply)]() mutable {
                if (reply) {
                    self->write(std::move(*reply));
                } else {
                    self->close();
                }
            });
            self.reset();  // before the state: the connection's socket belongs to its io_context
            {
                std::lock_guard lock(keep->mutex);
                --keep->responders;
                keep->idle.notify_all();
            }
            keep.reset();
        }).detach();
    }

    void write(std::string reply) {
        reply_ = std::move(reply);
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(reply_), [self](const asio::error_code& error, std::size_t) {
            if (error) return self->close();
            self->finish();
        });
    }

    // Sends our end-of-stream after the reply and discards what the peer still sends for a moment:
    // closing with unread bytes would reset the connection and could destroy the reply in flight.
    void finish() {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        auto self = shared_from_this();
        drainTimer_.expires_after(std::chrono::seconds(1));
        drainTimer_.async_wait([self](const asio::error_code& error) {
            if (!error) self->close();
        });
        drain();
    }

    void drain() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buffer_), [self](const asio::error_code& error, std::size_t) {
            if (error) {
                self->drainTimer_.cancel();
                return self->close();
            }
            self->drain();
        });
    }

    void close() {
        asio::error_code ignored;
        drainTimer_.cancel();
        socket_.close(ignored);
    }

    TCPServer::State* state_;
    asio::ip::tcp::socket socket_;
    std::unique_ptr<TCPConnectionHandler> handler_;
    std::vector<char> buffer_;
    std::string reply_;
    asio::steady_timer drainTimer_;
};

}  // namespace

void TCPServer::State::accept() {
    auto* self = this;
    acceptor.async_accept([self](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (error) {
            // Out of descriptors and the like: pause before accepting again instead of spinning.
            auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
            timer->async_wait([self, timer](const asio::error_code& waited) {
                if (!waited && self->acceptor.is_open()) self->accept();
            });
            return;
        }
        {
            std::unique_ptr<TCPConnectionHandler> handler;
            try {
                handler = self->factory();
            } catch (...) {
                self->reportFailure("A connection could not be taken", std::current_exception());
            }
            if (handler) {
                std::make_shared<Connection>(self, std::move(socket), std::move(handler))->start();
            }
        }
        self->accept();
    });
}

void TCPServer::State::reportFailure(const char* what, std::exception_ptr failure) {
    harbinode::reportFailure(report, what, std::move(failure));
}

TCPServer::TCPServer(TCPServerOptions options, HandlerFactory factory) : state_(std::make_shared<State>()) {
    state_->factory = std::move(factory);
    state_->report = std::move(options.report);
    state_->maximumReadBytes = options.maximumReadBytes == 0 ? 1 : options.maximumReadBytes;
    auto& acceptor = state_->acceptor;
    asio::error_code error;
    auto openOn = [&](const asio::ip::tcp::endpoint& endpoint, bool dualStack) {
        acceptor.close(error);
        error.clear();
        acceptor.open(endpoint.protocol(), error);
        if (error) return false;
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
        if (dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
        error.clear();
        acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        return !error;
    };
    bool listening = false;
    if (options.loopbackOnly) {
        listening = openOn({asio::ip::address_v4::loopback(), options.port}, false);
    } else {
        // Every interface: a dual-stack socket where IPv6 exists, else IPv4 alone.
        listening = openOn({asio::ip::address_v6::any(), options.port}, true) ||
                    openOn({asio::ip::address_v4::any(), options.port}, false);
    }
    if (!listening) {
        std::string reason = error.message();
        acceptor.close(error);
        throw TCPServerError("cannot listen on port " + std::to_string(options.port) + ": " + reason);
    }
    state_->accept();
}

TCPServer::~TCPServer() { stop(); }

std::uint16_t TCPServer::port() const {
    asio::error_code error;
    auto endpoint = state_->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void TCPServer::run() {
    auto guard = asio::make_work_guard(state_->io);
    state_->io.run();
}

void TCPServer::start() {
    auto* state = state_.get();
    state_->networkThread = std::thread([state] {
        auto guard = asio::make_work_guard(state->io);
        state->io.run();
    });
}

void TCPServer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    asio::post(state_->io, [state = state_.get()] {
        asio::error_code ignored;
        state->acceptor.close(ignored);
    });
    {
        // A reply being made uses what its handler refers to, which its owner may free once this returns.
        std::unique_lock lock(state_->mutex);
        state_->idle.wait(lock, [this] { return state_->responders == 0; });
    }
    state_->io.stop();
    if (state_->networkThread.joinable()) state_->networkThread.join();
}

}  // namespace harbinode
