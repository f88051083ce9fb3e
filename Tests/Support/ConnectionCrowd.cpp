#include "Support/ConnectionCrowd.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>

namespace harbinode::testing {

namespace {

constexpr std::size_t kReceivedLimit = 65536;

void raiseOpenFileLimitFor(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string helloLine(const char* role, const std::string& pairID) { return std::string("HBN1 ") + role + " " + pairID + "\n"; }

// Many connections from one address to one port: the port is chosen at connect, for this destination only, so
// the ports of connections that ended a moment ago (in TIME_WAIT) do not run out.
void bindForConnect(asio::ip::tcp::socket& socket, const asio::ip::address& from, std::error_code& error) {
    socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), error);
    if (error) return;
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socket.bind({from, 0}, error);
}

}  // namespace

std::string madeUpPairID() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::string id(43, 'A');
    for (char& c : id) c = kAlphabet[random() % 64];
    return id;
}

struct ConnectionCrowd::State : std::enable_shared_from_this<ConnectionCrowd::State> {
    struct Member {
        explicit Member(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
        asio::ssl::stream<asio::ip::tcp::socket> stream;
        std::array<char, 4096> buffer{};
        bool up = false;
        bool closed = false;   // by the server
        bool dropped = false;  // by the crowd: the server closed its pair's other connection first
        bool settled = false;  // up or closed; the crowd's thread only
        std::string sending;   // the first bytes, while they are written
        std::string received;
    };

    State() : tls(asio::ssl::context::tls_client), work(asio::make_work_guard(io)) {
        tls.set_verify_mode(asio::ssl::verify_none);
    }

    // The first bytes of connection `index`: its hello, if any, then the options' first bytes.
    std::string firstBytesOf(std::size_t index) const {
        switch (options.hellos) {
            case Options::Hellos::none: return options.firstBytes;
            case Options::Hellos::ownPairs:
                return helloLine(index % 2 == 0 ? "worker" : "coordinator", pairIDs[index / 2]) + options.firstBytes;
            case Options::Hellos::ownWaiters: return helloLine("worker", pairIDs[index]) + options.firstBytes;
        }
        return options.firstBytes;
    }

    // Starts connections while fewer than `atOnce` are coming up (a pair at a time with ownPairs).
    void startMore() {
        const std::size_t step = options.hellos == Options::Hellos::ownPairs ? 2 : 1;
        const std::size_t limit = options.atOnce == 0 ? members.size() : std::max(options.atOnce, step);
        while (nextToStart < members.size() && comingUp + step <= limit) {
            {
                std::lock_guard lock(mutex);
                if (closing) return;
            }
            for (std::size_t i = 0; i < step && nextToStart < members.size(); ++i) {
                ++comingUp;
                start(nextToStart++);
            }
        }
    }

    // Connection `index` is up or closed: the next may start.
    void settle(std::size_t index) {
        Member& member = *members[index];
        if (member.settled) return;
        member.settled = true;
        --comingUp;
        startMore();
    }

    void start(std::size_t index) {
        Member& member = *members[index];
        std::error_code error;
        auto& socket = member.stream.next_layer();
        const asio::ip::address from = asio::ip::make_address(options.from, error);
        const asio::ip::address to = from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                  : asio::ip::address(asio::ip::address_v4::loopback());
        if (!error) bindForConnect(socket, from, error);
        // Counted as refused (ports or descriptors of this process ran out); told on the next turn of the loop.
        if (error) return asio::post(io, [self = shared_from_this(), index] { self->closedByServer(index); });
        socket.async_connect({to, port}, [self = shared_from_this(), index](std::error_code failed) {
            if (failed) return self->closedByServer(index);
            // As the project's own clients: first bytes go out at once, not after the handshake's last ACK.
            std::error_code ignored;
            self->members[index]->stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
            if (!self->options.tls) return self->opened(index);
            self->members[index]->stream.async_handshake(asio::ssl::stream_base::client, [self, index](std::error_code refused) {
                if (refused) return self->closedByServer(index);
                self->opened(index);
            });
        });
    }

    void opened(std::size_t index) {
        Member& member = *members[index];
        auto self = shared_from_this();
        auto watch = [self, index](std::error_code error, std::size_t) {
            if (error) return self->closedByServer(index);
            // A relay pair is up once joined (its "OK\n" is read below).
            if (self->options.hellos != Options::Hellos::ownPairs) self->cameUp(index);
            self->readNext(index);
        };
        member.sending = firstBytesOf(index);
        if (member.sending.empty()) return watch({}, 0);
        if (options.tls) return asio::async_write(member.stream, asio::buffer(member.sending), watch);
        asio::async_write(member.stream.next_layer(), asio::buffer(member.sending), watch);
    }

    void cameUp(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            members[index]->up = true;
        }
        changed.notify_all();
        settle(index);
    }

    void readNext(std::size_t index) {
        Member& member = *members[index];
        auto done = [self = shared_from_this(), index](std::error_code error, std::size_t count) {
            Member& read = *self->members[index];
            if (error) return self->closedByServer(index);
            bool joined = false;
            {
                std::lock_guard lock(self->mutex);
                if (read.received.size() < kReceivedLimit) read.received.append(read.buffer.data(), count);
                joined = self->options.hellos == Options::Hellos::ownPairs && !read.up && read.received.starts_with("OK\n");
            }
            self->changed.notify_all();
            if (joined) self->cameUp(index);
            self->readNext(index);
        };
        if (options.tls) return member.stream.async_read_some(asio::buffer(member.buffer), done);
        member.stream.next_layer().async_read_some(asio::buffer(member.buffer), done);
    }

    void closedByServer(std::size_t index) {
        Member& member = *members[index];
        bool dropPartner = false;
        {
            std::lock_guard lock(mutex);
            if (member.closed || member.dropped || closing) return;
            member.closed = true;
            if (options.hellos == Options::Hellos::ownPairs) {
                const Member& partner = *members[index ^ 1];
                dropPartner = !member.up && !partner.up && !partner.closed && !partner.dropped;
            }
        }
        changed.notify_all();
        if (dropPartner) drop(index ^ 1);
        settle(index);
    }

    // One of a pair the server did not join: the other would wait for nobody.
    void drop(std::size_t index) {
        Member& member = *members[index];
        {
            std::lock_guard lock(mutex);
            member.dropped = true;
        }
        std::error_code ignored;
        member.stream.next_layer().close(ignored);
        changed.notify_all();
        // Not started yet: it never will be.
        if (index >= nextToStart) {
            member.settled = true;
            return;
        }
        settle(index);
    }

    template <class Test>
    bool waitUntil(std::chrono::milliseconds limit, Test test) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return test(); });
    }

    // Runs `work` on the crowd's thread with every connection and waits for it.
    void onEveryMember(const std::function<void(Member&)>& work) {
        std::promise<void> done;
        asio::post(io, [&] {
            for (auto& member : members) {
                if (member->stream.next_layer().is_open()) work(*member);
            }
            done.set_value();
        });
        done.get_future().wait();
    }

    std::uint16_t port = 0;
    Options options;
    asio::ssl::context tls;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::unique_ptr<Member>> members;  // the thread's; the flags under the mutex
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool closing = false;
    std::vector<std::string> pairIDs;  // made up, one per pair (ownPairs) or connection (ownWaiters)
    std::size_t nextToStart = 0;       // the thread's
    std::size_t comingUp = 0;          // started and not yet up or closed; the thread's
    std::thread thread;
};

ConnectionCrowd::ConnectionCrowd(std::uint16_t port, Options options) : state_(std::make_shared<State>()) {
    raiseOpenFileLimitFor(options.count);
    state_->port = port;
    state_->options = std::move(options);
    for (std::size_t i = 0; i < state_->options.count; ++i) {
        state_->members.push_back(std::make_unique<State::Member>(state_->io, state_->tls));
    }
    if (state_->options.hellos == Options::Hellos::ownPairs) {
        if (state_->options.count % 2 != 0) throw std::invalid_argument("crowd: pairs need an even count");
        state_->pairIDs.resize(state_->options.count / 2);
    } else if (state_->options.hellos == Options::Hellos::ownWaiters) {
        state_->pairIDs.resize(state_->options.count);
    }
    if (state_->options.hellos != Options::Hellos::none && !state_->options.tls) {
        throw std::invalid_argument("crowd: a relay hello needs TLS");
    }
    for (auto& id : state_->pairIDs) id = madeUpPairID();
    std::error_code error;
    asio::ip::make_address(state_->options.from, error);
    if (error) throw std::runtime_error("crowd: " + state_->options.from + " is not an address");
    // The first ones before the constructor returns, in order; the crowd's thread starts the later ones as the
    // earlier come up.
    state_->startMore();
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

ConnectionCrowd::~ConnectionCrowd() { close(); }

std::size_t ConnectionCrowd::open() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& member : state_->members) count += member->up && !member->closed;
    return count;
}

std::size_t ConnectionCrowd::closedByServer() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& member : state_->members) count += member->closed;
    return count;
}

std::size_t ConnectionCrowd::dropped() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& member : state_->members) count += member->dropped;
    return count;
}

bool ConnectionCrowd::waitUntilSettled(std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] {
        for (const auto& member : state_->members) {
            if (!member->up && !member->closed && !member->dropped) return false;
        }
        return true;
    });
}

bool ConnectionCrowd::waitUntilClosedByServer(std::size_t count, std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] {
        std::size_t closed = 0;
        for (const auto& member : state_->members) closed += member->closed;
        return closed >= count;
    });
}

std::string ConnectionCrowd::received(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    return state_->members.at(index)->received;
}

bool ConnectionCrowd::waitUntilReceived(std::size_t index, const std::string& text, std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] { return state_->members.at(index)->received.find(text) != std::string::npos; });
}

void ConnectionCrowd::finishSending() {
    if (!state_->thread.joinable()) return;
    state_->onEveryMember([](State::Member& member) {
        std::error_code ignored;
        member.stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
}

void ConnectionCrowd::reset() {
    if (!state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->onEveryMember([](State::Member& member) {
        std::error_code ignored;
        member.stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        member.stream.next_layer().close(ignored);
    });
}

void ConnectionCrowd::close() {
    if (!state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->onEveryMember([](State::Member& member) {
        std::error_code ignored;
        member.stream.next_layer().close(ignored);
    });
    // Every handler still pending now ends with an error and starts nothing, so the thread runs out of work.
    state_->work.reset();
    state_->thread.join();
}

std::size_t openDescriptors(int pid) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++count;
    }
    return count;
}

namespace {

// A figure of /proc/<pid>/status given in kB ("VmRSS:"), in bytes; 0 when it cannot be read.
std::size_t statusBytes(int pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

}  // namespace

std::size_t residentBytes(int pid) { return statusBytes(pid, "VmRSS:"); }

std::size_t mappedBytes(int pid) { return statusBytes(pid, "VmSize:"); }

}  // namespace harbinode::testing
