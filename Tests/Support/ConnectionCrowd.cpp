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
#include <stdexcept>
#include <thread>
#include <vector>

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

}  // namespace

struct ConnectionCrowd::State : std::enable_shared_from_this<ConnectionCrowd::State> {
    struct Member {
        explicit Member(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
        asio::ssl::stream<asio::ip::tcp::socket> stream;
        std::array<char, 4096> buffer{};
        bool up = false;
        bool closed = false;  // by the server
        std::string received;
    };

    State() : tls(asio::ssl::context::tls_client), work(asio::make_work_guard(io)) {
        tls.set_verify_mode(asio::ssl::verify_none);
    }

    void start(std::size_t index) {
        Member& member = *members[index];
        std::error_code error;
        auto& socket = member.stream.next_layer();
        const asio::ip::address from = asio::ip::make_address(options.from, error);
        const asio::ip::address to = from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                  : asio::ip::address(asio::ip::address_v4::loopback());
        if (!error) socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), error);
        if (!error) socket.bind({from, 0}, error);
        if (error) throw std::runtime_error("crowd: cannot bind to " + options.from + ": " + error.message());
        socket.async_connect({to, port}, [self = shared_from_this(), index](std::error_code failed) {
            if (failed) return self->closedByServer(index);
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
            {
                std::lock_guard lock(self->mutex);
                self->members[index]->up = true;
            }
            self->changed.notify_all();
            self->readNext(index);
        };
        if (options.firstBytes.empty()) return watch({}, 0);
        if (options.tls) return asio::async_write(member.stream, asio::buffer(options.firstBytes), watch);
        asio::async_write(member.stream.next_layer(), asio::buffer(options.firstBytes), watch);
    }

    void readNext(std::size_t index) {
        Member& member = *members[index];
        auto done = [self = shared_from_this(), index](std::error_code error, std::size_t count) {
            Member& read = *self->members[index];
            if (error) return self->closedByServer(index);
            {
                std::lock_guard lock(self->mutex);
                if (read.received.size() < kReceivedLimit) read.received.append(read.buffer.data(), count);
            }
            self->changed.notify_all();
            self->readNext(index);
        };
        if (options.tls) return member.stream.async_read_some(asio::buffer(member.buffer), done);
        member.stream.next_layer().async_read_some(asio::buffer(member.buffer), done);
    }

    void closedByServer(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            Member& member = *members[index];
            if (member.closed || closing) return;
            member.closed = true;
        }
        changed.notify_all();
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
    std::thread thread;
};

ConnectionCrowd::ConnectionCrowd(std::uint16_t port, Options options) : state_(std::make_shared<State>()) {
    raiseOpenFileLimitFor(options.count);
    state_->port = port;
    state_->options = std::move(options);
    for (std::size_t i = 0; i < state_->options.count; ++i) {
        state_->members.push_back(std::make_unique<State::Member>(state_->io, state_->tls));
    }
    for (std::size_t i = 0; i < state_->options.count; ++i) state_->start(i);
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

bool ConnectionCrowd::waitUntilSettled(std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] {
        for (const auto& member : state_->members) {
            if (!member->up && !member->closed) return false;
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

std::size_t residentBytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace harbinode::testing
