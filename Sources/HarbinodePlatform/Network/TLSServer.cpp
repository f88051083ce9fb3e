#include "HarbinodePlatform/Network/TLSServer.hpp"

#include "HarbinodePlatform/Network/FailureReport.hpp"
#include "HarbinodePlatform/Network/RefusalTally.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harbinode {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
using Wait = asio::socket_base::wait_type;

constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::milliseconds kAcceptPause{100};
// Memory is given back to the system once the connections held fell to half of their peak, from at least this.
constexpr std::size_t kTrimFrom = 256;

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

// OpenSSL writes to the socket itself: a peer gone must be an EPIPE, not a signal that ends the process.
void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// What OpenSSL's failure `code` (SSL_get_error) was; read before anything else can change errno.
std::error_code tlsFailure(int code) {
    const int saved = errno;
    const unsigned long packed = ERR_get_error();
    ERR_clear_error();
    if (code == SSL_ERROR_SYSCALL && saved != 0) return {saved, std::system_category()};
    if (packed != 0) return {static_cast<int>(packed), asio::error::get_ssl_category()};
    return asio::error::connection_reset;
}

std::size_t defaultTotal() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > 2 * kTLSServerDescriptorReserve ? soft - kTLSServerDescriptorReserve : soft / 2;
}

// Hang-up watches of every stream in one epoll set of the server's own, made when it starts: a waiting party
// costs no descriptor of its own, so one can always be watched.
class HangupWatches {
public:
    explicit HangupWatches(asio::io_context& io) {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
        set_.emplace(io, set);
    }

    // Watches `socket`: its watch's id, or 0 when the system would not (out of memory). `onHangup` runs once, on the loop.
    std::uint64_t watch(int socket, std::function<void()> onHangup) {
        const std::uint64_t id = next_++;
        epoll_event event{};
        event.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
        event.data.u64 = id;
        auto [entry, added] = entries_.emplace(id, Entry{socket, std::move(onHangup)});
        if (::epoll_ctl(set_->native_handle(), EPOLL_CTL_ADD, socket, &event) != 0) {
            entries_.erase(entry);
            return 0;
        }
        arm();
        return id;
    }

    // Call before the socket closes.
    void unwatch(std::uint64_t id) {
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        ::epoll_ctl(set_->native_handle(), EPOLL_CTL_DEL, found->second.socket, nullptr);
        entries_.erase(found);
    }

    void close() {
        std::error_code ignored;
        set_->close(ignored);
        entries_.clear();
    }

private:
    struct Entry {
        int socket;
        std::function<void()> onHangup;
    };

    void arm() {
        if (armed_ || !set_->is_open()) return;
        armed_ = true;
        set_->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code error) {
            armed_ = false;
            if (error) return;
            std::array<epoll_event, 64> events{};
            const int count = ::epoll_wait(set_->native_handle(), events.data(), static_cast<int>(events.size()), 0);
            std::vector<std::function<void()>> due;
            for (int i = 0; i < count; ++i) {
                auto found = entries_.find(events[static_cast<std::size_t>(i)].data.u64);
                if (found == entries_.end()) continue;
                ::epoll_ctl(set_->native_handle(), EPOLL_CTL_DEL, found->second.socket, nullptr);
                due.push_back(std::move(found->second.onHangup));
                entries_.erase(found);
            }
            if (!entries_.empty()) arm();
            for (auto& onHangup : due) onHangup();
        });
    }

    std::optional<asio::posix::stream_descriptor> set_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
    bool armed_ = false;
};

class TLSConnection final : public TLSServerStream, public std::enable_shared_from_this<TLSConnection> {
public:
    // Takes `ssl`, made for `socket`.
    TLSConnection(TLSServer::State& state, asio::ip::tcp::socket socket, SSL* ssl, std::string peer, std::string source)
        : state_(state), socket_(std::move(socket)), ssl_(ssl), deadline_(socket_.get_executor()), peer_(std::move(peer)),
          source_(std::move(source)) {}
    ~TLSConnection() override;

    const std::string& peer() const override { return peer_; }
    const std::string& source() const override { return source_; }

    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        onThread([self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
            self->read(buffer, std::move(handler));
        });
    }

    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        onThread([self = shared_from_this(), bytes, handler = std::move(handler)]() mutable {
            self->send(bytes, 0, std::move(handler));
        });
    }

    void shutdownSend() override {
        onThread([self = shared_from_this()] {
            if (!self->socket_.is_open() || self->sendEnded_) return;
            self->sendEnded_ = true;
            self->closeNotify();
        });
    }

    void cancel() override {
        onThread([self = shared_from_this()] { self->close(); });
    }

    void settle() override;

    void closeAfter(std::chrono::milliseconds limit) override {
        onThread([self = shared_from_this(), limit] {
            if (!self->socket_.is_open()) return;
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
            self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            self->close();
        });
    }

    void awaitReadable(std::function<void(std::error_code)> handler) override {
        onThread([self = shared_from_this(), handler = std::move(handler)]() mutable {
            if (!self->socket_.is_open()) return self->later([handler = std::move(handler)] { handler(asio::error::operation_aborted); });
            if (self->peerEnded_ || self->broken_ || ::SSL_has_pending(self->ssl_) == 1) {
                return self->later([handler = std::move(handler)] { handler({}); });
            }
            self->socket_.async_wait(Wait::wait_read, [self, handler = std::move(handler)](std::error_code error) {
                self->guarded([&] { handler(error); });
            });
        });
    }

    void watchHangup(std::function<void()> onHangup) override;
    void stopWatchingHangup() override {
        onThread([self = shared_from_this()] { self->stopWatch(); });
    }

    // Server thread only.
    void handshake(std::function<void(std::error_code)> done);
    void close();
    void count();
    // A handler that throws costs its own connection, and is told.
    template <class Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            handlerFailed(std::current_exception());
        }
    }

    // The server's record of this connection (server thread only).
    bool counted = false;
    bool unsettled = false;
    std::list<TLSConnection*>::iterator inSource;  // among its source's unsettled connections, while unsettled
    std::list<TLSConnection*>::iterator inServer;  // among all the server holds, while counted

private:
    template <class Work>
    void onThread(Work&& work) {
        asio::dispatch(socket_.get_executor(), std::forward<Work>(work));
    }
    // Handlers run from the loop, never inside the call that started them.
    template <class Work>
    void later(Work&& work) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), work = std::forward<Work>(work)]() mutable {
            self->guarded([&] { work(); });
        });
    }
    template <class Retry, class Fail>
    void waitFor(int code, Retry retry, Fail fail) {
        socket_.async_wait(code == SSL_ERROR_WANT_WRITE ? Wait::wait_write : Wait::wait_read,
                           [self = shared_from_this(), retry = std::move(retry), fail = std::move(fail)](std::error_code error) mutable {
                               self->guarded([&] {
                                   if (error || !self->socket_.is_open()) return fail(error ? error : asio::error::operation_aborted);
                                   retry();
                               });
                           });
    }
    void read(std::span<std::uint8_t> buffer, ReadHandler handler);
    void readNow(std::span<std::uint8_t> buffer, ReadHandler handler);
    bool socketReadable();
    void send(std::span<const std::uint8_t> bytes, std::size_t done, WriteHandler handler);
    void closeNotify();
    void stopWatch();
    void handlerFailed(std::exception_ptr failure);
    void release();

    TLSServer::State& state_;
    asio::ip::tcp::socket socket_;
    SSL* ssl_;
    asio::steady_timer deadline_;
    std::string peer_;
    std::string source_;
    std::uint64_t watch_ = 0;
    std::function<void()> onHangup_;  // while watched
    bool handshaken_ = false;
    bool peerEnded_ = false;  // the peer's close_notify or TCP end was read
    bool broken_ = false;     // OpenSSL failed on it: no more TLS, not even a close_notify
    bool sendEnded_ = false;
    std::error_code peekedError_;  // met before its read: the next read reports it
};

}  // namespace

struct TLSServer::State {
    explicit State(TLSServerOptions settings, AcceptHandler handler)
        : options(std::move(settings)), accept(std::move(handler)),
          totalLimit(options.total > 0 ? options.total : defaultTotal()) {}

    // What one source holds, and its refusals.
    struct Source {
        std::size_t held = 0;
        std::list<TLSConnection*> unsettled;  // oldest first
        RefusalTally unsettledRefusals;
        RefusalTally heldRefusals;
    };

    // Arms the next accept; a failure to (memory) is left to the thread's loop, which tries again.
    void acceptNext() {
        acceptArmed = true;
        try {
            acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
                acceptArmed = false;
                accepted(error, std::move(socket));
            });
        } catch (...) {
            acceptArmed = false;
            throw;
        }
    }

    void accepted(std::error_code error, asio::ip::tcp::socket socket) {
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
            acceptArmed = true;
            try {
                pause.expires_after(kAcceptPause);
                pause.async_wait([this](std::error_code waited) {
                    acceptArmed = false;
                    if (!waited && acceptor.is_open()) acceptNext();
                });
            } catch (...) {
                acceptArmed = false;
                throw;
            }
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
        // Whatever fails while taking this connection (memory, say) costs it alone: it is closed, told, and the
        // next one is accepted.
        std::string peer;
        try {
            std::error_code ignored;
            peer = peerText(socket.remote_endpoint(ignored));
            taken(std::move(socket));
        } catch (...) {
            handlerFailed(std::current_exception(), peer);
        }
        acceptNext();
    }

    void taken(asio::ip::tcp::socket socket) {
        if (options.taking) options.taking();
        std::error_code error;
        const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
        if (error) return;  // gone already; the socket closes with this scope
        const std::string name = sourceOf(endpoint.address());
        const std::string peer = peerText(endpoint);
        Source& source = sources[name];
        if (options.unsettledPerSource > 0 && source.unsettled.size() >= options.unsettledPerSource) {
            return refusedBySource(name, source, source.unsettledRefusals, TLSServerNotice::Bound::unsettled,
                                   options.unsettledPerSource, peer);
        }
        if (options.heldPerSource > 0 && source.held >= options.heldPerSource) {
            return refusedBySource(name, source, source.heldRefusals, TLSServerNotice::Bound::held, options.heldPerSource,
                                   peer);
        }
        if (all.size() >= totalLimit && !makeRoom(source, peer)) return refusedByTotal(name, source, peer);
        try {
            keepAlive(socket);
            SSL* ssl = ::SSL_new(tls.native_handle());
            if (ssl == nullptr) throw std::bad_alloc();
            auto connection = std::make_shared<TLSConnection>(*this, std::move(socket), ssl, peer, name);
            connection->count();
            handshake(connection);
        } catch (...) {
            // Nothing of a source that holds nothing stays behind.
            auto found = sources.find(name);
            if (found != sources.end() && found->second.held == 0) sources.erase(found);
            throw;
        }
    }

    // The source's connection is dropped as it stands (the socket closes when the caller's scope ends).
    void refusedBySource(const std::string& name, Source& source, RefusalTally& tally, TLSServerNotice::Bound bound,
                         std::size_t limit, const std::string& peer) {
        if (auto told = tally.refuse(RefusalTally::Clock::now())) tellRefusals(name, bound, limit, *told, peer);
        if (source.held == 0) sources.erase(name);
    }

    void refusedByTotal(const std::string& name, Source& source, const std::string& peer) {
        if (auto told = totalRefusals.refuse(RefusalTally::Clock::now())) {
            tellRefusals(told->more ? std::string() : name, TLSServerNotice::Bound::total, totalLimit, *told,
                         told->more ? std::string() : peer);
        }
        if (source.held == 0) sources.erase(name);
    }

    void tellRefusals(const std::string& name, TLSServerNotice::Bound bound, std::size_t limit,
                      const RefusalTally::Told& told, const std::string& peer) {
        TLSServerNotice notice;
        notice.kind = TLSServerNotice::Kind::refusedSource;
        notice.bound = bound;
        notice.source = name;
        notice.peer = told.more ? std::string() : peer;
        notice.refused = told.refused;
        notice.more = told.more;
        notice.limit = limit;
        tell(notice);
    }

    // At the total: the oldest unsettled connection of the source that holds the most gives way to a newcomer
    // whose source holds less, so many connections of one source cannot keep others out.
    bool makeRoom(const Source& source, const std::string& peer) {
        if (crowded.empty()) return false;
        const auto& [most, victimName] = *crowded.rbegin();
        if (most <= source.held + 1) return false;
        Source& victim = sources.at(victimName);
        auto oldest = victim.unsettled.front()->shared_from_this();
        if (auto told = evictions.refuse(RefusalTally::Clock::now())) tellMadeRoom(*told, victimName, peer);
        oldest->close();
        return true;
    }

    void tellMadeRoom(const RefusalTally::Told& told, const std::string& name, const std::string& peer) {
        TLSServerNotice notice;
        notice.kind = TLSServerNotice::Kind::madeRoom;
        notice.source = told.more ? std::string() : name;
        notice.peer = told.more ? std::string() : peer;
        notice.refused = told.refused;
        notice.more = told.more;
        notice.limit = totalLimit;
        tell(notice);
    }

    // The sources with an unsettled connection, by what they hold: listed and unlisted around every change.
    void unlist(const std::string& name, const Source& source) {
        if (!source.unsettled.empty()) crowded.erase({source.held, name});
    }
    void list(const std::string& name, const Source& source) {
        if (!source.unsettled.empty()) crowded.insert({source.held, name});
    }

    void counted(TLSConnection& connection) {
        const std::string& name = connection.source();
        Source& source = sources[name];
        // What may fail to allocate comes before anything is counted.
        connection.inServer = all.insert(all.end(), &connection);
        unlist(name, source);
        try {
            connection.inSource = source.unsettled.insert(source.unsettled.end(), &connection);
        } catch (...) {
            list(name, source);
            all.erase(connection.inServer);
            throw;
        }
        connection.counted = true;
        connection.unsettled = true;
        ++source.held;
        list(name, source);
        peak = std::max(peak, all.size());
    }

    void settled(TLSConnection& connection) {
        if (!connection.unsettled) return;
        auto found = sources.find(connection.source());
        if (found == sources.end()) return;
        Source& source = found->second;
        unlist(found->first, source);
        source.unsettled.erase(connection.inSource);
        connection.unsettled = false;
        list(found->first, source);
        if (source.unsettled.empty()) {
            if (const auto told = source.unsettledRefusals.end()) {
                tellRefusals(found->first, TLSServerNotice::Bound::unsettled, options.unsettledPerSource, *told, {});
            }
        }
    }

    void released(TLSConnection& connection) {
        if (!connection.counted) return;
        settled(connection);
        connection.counted = false;
        all.erase(connection.inServer);
        auto found = sources.find(connection.source());
        if (found != sources.end()) {
            Source& source = found->second;
            unlist(found->first, source);
            --source.held;
            list(found->first, source);
            if (source.held == 0) {
                const auto told = source.heldRefusals.end();
                const std::string name = found->first;
                sources.erase(found);
                if (told) tellRefusals(name, TLSServerNotice::Bound::held, options.heldPerSource, *told, {});
            }
        }
        if (all.size() < totalLimit) {
            if (const auto told = totalRefusals.end()) tellRefusals({}, TLSServerNotice::Bound::total, totalLimit, *told, {});
            if (const auto told = evictions.end()) tellMadeRoom(*told, {}, {});
        }
        // After a flood the memory it took goes back to the system, not only to the allocator.
        if (peak >= kTrimFrom && all.size() * 2 <= peak && !quiet) {
            peak = all.size();
            asio::post(io, [] { ::malloc_trim(0); });
        }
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
        connection->handshake([this, connection, attempt](std::error_code error) {
            attempt->finished = true;
            attempt->timer.cancel();
            if (error) return connection->close();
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
                line += "refused " + std::to_string(notice.refused) + " connection(s) from " +
                        (notice.source.empty() ? std::string("several sources") : notice.source);
                break;
            case TLSServerNotice::Kind::madeRoom:
                line += "closed " + std::to_string(notice.refused) + " unsettled connection(s) to make room";
                break;
            case TLSServerNotice::Kind::acceptFailing: line += "cannot accept connections: " + notice.error.message(); break;
            case TLSServerNotice::Kind::acceptingAgain: line += "accepting connections again"; break;
            case TLSServerNotice::Kind::handlerFailed: line += "a handler failed: " + notice.detail; break;
        }
        line += "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    void handlerFailed(std::exception_ptr failure, const std::string& peer = {}) {
        TLSServerNotice notice;
        notice.kind = TLSServerNotice::Kind::handlerFailed;
        notice.peer = peer;
        try {
            notice.detail = failureText(std::move(failure));
        } catch (...) {
            notice.detail = "a failure that could not be described (out of memory)";
        }
        try {
            tell(notice);
        } catch (...) {
            // Out of memory even for the notice: the connection is closed all the same.
        }
    }

    TLSServerOptions options;
    AcceptHandler accept;
    const std::size_t totalLimit;
    // Server thread only. Declared before the io_context, whose destruction may still release connections.
    std::map<std::string, Source> sources;
    std::set<std::pair<std::size_t, std::string>> crowded;  // (held, source) of each source with an unsettled one
    std::list<TLSConnection*> all;                          // every connection held
    std::size_t peak = 0;  // the most held since memory was last given back
    RefusalTally totalRefusals;
    RefusalTally evictions;
    std::optional<std::chrono::steady_clock::time_point> acceptFailingSince;
    bool acceptArmed = false;
    bool armingFailed = false;  // since the last accept was armed
    // The context outlives the io_context, whose destruction may still destroy streams.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    std::optional<HangupWatches> hangups;
    std::optional<WorkGuard> work;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::thread thread;
    bool stopped = false;
    bool quiet = false;  // set on the server's thread as it stops
};

TLSConnection::~TLSConnection() {
    if (watch_ != 0) state_.hangups->unwatch(watch_);
    release();
    ::SSL_free(ssl_);
}

void TLSConnection::count() {
    if (::SSL_set_fd(ssl_, socket_.native_handle()) != 1) throw std::bad_alloc();
    ::SSL_set_accept_state(ssl_);
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    state_.counted(*this);
}

void TLSConnection::settle() {
    onThread([self = shared_from_this()] { self->state_.settled(*self); });
}

void TLSConnection::release() { state_.released(*this); }

void TLSConnection::handshake(std::function<void(std::error_code)> done) {
    if (!socket_.is_open()) return done(asio::error::operation_aborted);
    ERR_clear_error();
    errno = 0;
    const int result = ::SSL_do_handshake(ssl_);
    if (result == 1) {
        handshaken_ = true;
        return done({});
    }
    const int code = ::SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        auto retry = [self = shared_from_this(), done]() mutable { self->handshake(std::move(done)); };
        return waitFor(code, std::move(retry), [done](std::error_code error) { done(error); });
    }
    broken_ = true;
    done(tlsFailure(code));
}

void TLSConnection::read(std::span<std::uint8_t> buffer, ReadHandler handler) {
    if (!socket_.is_open()) return later([handler = std::move(handler)] { handler({0, false, asio::error::operation_aborted}); });
    if (peerEnded_) return later([handler = std::move(handler)] { handler({0, true, {}}); });
    if (peekedError_) return later([handler = std::move(handler), error = peekedError_] { handler({0, false, error}); });
    if (broken_) return later([handler = std::move(handler)] { handler({0, false, asio::error::connection_reset}); });
    // OpenSSL takes its record buffer as soon as it is asked to read: with nothing to read it would hold it for as
    // long as the peer stays silent. So a read waits for bytes first.
    if (::SSL_has_pending(ssl_) != 1 && !socketReadable()) {
        auto shared = std::make_shared<ReadHandler>(std::move(handler));
        return waitFor(
            SSL_ERROR_WANT_READ, [self = shared_from_this(), buffer, shared] { self->readNow(buffer, std::move(*shared)); },
            [shared](std::error_code error) { (*shared)({0, false, error}); });
    }
    readNow(buffer, std::move(handler));
}

bool TLSConnection::socketReadable() {
    std::uint8_t byte = 0;
    const ssize_t peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    // The socket reports an error once: it is kept for the read, which would otherwise see a bare end.
    peekedError_ = std::error_code(errno, std::system_category());
    return true;
}

void TLSConnection::readNow(std::span<std::uint8_t> buffer, ReadHandler handler) {
    if (!socket_.is_open()) return later([handler = std::move(handler)] { handler({0, false, asio::error::operation_aborted}); });
    if (peekedError_) {
        broken_ = true;
        return later([handler = std::move(handler), error = peekedError_] { handler({0, false, error}); });
    }
    ERR_clear_error();
    errno = 0;
    std::size_t count = 0;
    const int result = ::SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count);
    if (result == 1) {
        // One call gives at most one record: what is there already is gathered, up to the buffer's size. An end or
        // a failure met on the way is told by the next read.
        while (count < buffer.size() && (::SSL_has_pending(ssl_) == 1 || socketReadable())) {
            if (peekedError_) break;
            ERR_clear_error();
            errno = 0;
            std::size_t more = 0;
            const int again = ::SSL_read_ex(ssl_, buffer.data() + count, buffer.size() - count, &more);
            if (again == 1) {
                count += more;
                continue;
            }
            const int code = ::SSL_get_error(ssl_, again);
            if (code == SSL_ERROR_ZERO_RETURN) {
                peerEnded_ = true;
            } else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                broken_ = true;
                peekedError_ = tlsFailure(code);
            }
            break;
        }
        return later([handler = std::move(handler), count] { handler({count, false, {}}); });
    }
    const int code = ::SSL_get_error(ssl_, result);
    switch (code) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: {
            auto shared = std::make_shared<ReadHandler>(std::move(handler));
            return waitFor(
                code, [self = shared_from_this(), buffer, shared] { self->read(buffer, std::move(*shared)); },
                [shared](std::error_code error) { (*shared)({0, false, error}); });
        }
        case SSL_ERROR_ZERO_RETURN:
            // A close_notify, or (ignoring an unexpected end) the TCP end: either is the end of the stream.
            peerEnded_ = true;
            return later([handler = std::move(handler)] { handler({0, true, {}}); });
        default: {
            broken_ = true;
            const std::error_code error = tlsFailure(code);
            return later([handler = std::move(handler), error] { handler({0, false, error}); });
        }
    }
}

void TLSConnection::send(std::span<const std::uint8_t> bytes, std::size_t done, WriteHandler handler) {
    if (!socket_.is_open()) return later([handler = std::move(handler)] { handler(asio::error::operation_aborted); });
    while (done < bytes.size()) {
        if (broken_ || sendEnded_) return later([handler = std::move(handler)] { handler(asio::error::broken_pipe); });
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        const int result = ::SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written);
        if (result == 1) {
            done += written;
            continue;
        }
        const int code = ::SSL_get_error(ssl_, result);
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            auto shared = std::make_shared<WriteHandler>(std::move(handler));
            return waitFor(
                code, [self = shared_from_this(), bytes, done, shared] { self->send(bytes, done, std::move(*shared)); },
                [shared](std::error_code error) { (*shared)(error); });
        }
        broken_ = true;
        const std::error_code error = tlsFailure(code);
        return later([handler = std::move(handler), error] { handler(error); });
    }
    later([handler = std::move(handler)] { handler({}); });
}

// TLS's end first, so a strict client reads a clean end, then TCP's; reading goes on.
void TLSConnection::closeNotify() {
    if (!socket_.is_open()) return;
    if (handshaken_ && !broken_) {
        ERR_clear_error();
        errno = 0;
        const int result = ::SSL_shutdown(ssl_);
        if (result < 0) {
            const int code = ::SSL_get_error(ssl_, result);
            if (code == SSL_ERROR_WANT_WRITE) {
                return waitFor(code, [self = shared_from_this()] { self->closeNotify(); }, [](std::error_code) {});
            }
            ERR_clear_error();
        }
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TLSConnection::watchHangup(std::function<void()> onHangup) {
    onThread([self = shared_from_this(), onHangup = std::move(onHangup)]() mutable {
        self->stopWatch();
        if (!self->socket_.is_open()) return;
        self->onHangup_ = std::move(onHangup);
        self->watch_ = self->state_.hangups->watch(self->socket_.native_handle(), [self] {
            self->watch_ = 0;
            auto onHangup = std::exchange(self->onHangup_, nullptr);
            self->guarded([&] {
                if (onHangup) onHangup();
            });
        });
        // Unwatched, its close would never be seen: closed now instead, and told as a hang-up.
        if (self->watch_ == 0) self->close();
    });
}

void TLSConnection::stopWatch() {
    if (watch_ != 0) state_.hangups->unwatch(std::exchange(watch_, 0));
    onHangup_ = nullptr;
}

void TLSConnection::close() {
    std::error_code ignored;
    deadline_.cancel();
    // A watched stream that closes has hung up for whoever watches it.
    auto onHangup = std::exchange(onHangup_, nullptr);
    if (watch_ != 0) state_.hangups->unwatch(std::exchange(watch_, 0));
    socket_.close(ignored);
    release();
    if (onHangup) later(std::move(onHangup));
}

void TLSConnection::handlerFailed(std::exception_ptr failure) {
    close();
    state_.handlerFailed(std::move(failure), peer_);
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

    ignoreBrokenPipes();
    SSL_CTX* context = state.tls.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // An idle connection keeps no record buffers, and the server keeps no sessions (tickets carry their own). The
    // tickets stay: sent right after the handshake, they answer the client's last handshake flight, so a client
    // whose TCP waits for that before it sends (Nagle's rule, without TCP_NODELAY) is not held up 40 ms.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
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

    try {
        state.hangups.emplace(state.io);
    } catch (const std::system_error& failure) {
        throw TLSServerError(TLSServerError::Kind::listenFailed, failure.code().message());
    }
    state.work.emplace(asio::make_work_guard(state.io));
    state.acceptNext();
    state.thread = std::thread([&state] {
        for (;;) {
            // An accept that could not be armed (out of memory) is armed again here, every 100 ms until it is; the
            // loop runs meanwhile, so the connections held go on and close, and give their memory back. Told once
            // a stretch.
            if (!state.acceptArmed && state.acceptor.is_open()) {
                try {
                    state.acceptNext();
                    state.armingFailed = false;
                } catch (...) {
                    if (!std::exchange(state.armingFailed, true)) state.handlerFailed(std::current_exception());
                }
            }
            try {
                if (state.acceptArmed || !state.acceptor.is_open()) {
                    state.io.run();
                } else {
                    state.io.run_for(kAcceptPause);
                }
                if (state.io.stopped()) return;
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
        std::vector<std::shared_ptr<TLSConnection>> held;
        for (TLSConnection* connection : state->all) held.push_back(connection->shared_from_this());
        for (const auto& connection : held) connection->close();
        state->hangups->close();
    });
    state_->stopped = true;
    state_->work.reset();
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace harbinode
