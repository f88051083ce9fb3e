/*
 * Serves HTTP on loopback from one background thread that runs an asio io_context. The accept loop
 * gives each connection a Session, which reads the head, then the body, records the request, asks
 * the current handler for a reply, writes it and closes. Records and handler are shared between
 * that thread and the test's, so both are used under Impl's mutex, and changed wakes
 * waitForRequests. The destructor stops the loop and joins the thread before Impl goes.
 */
#include "Support/HTTPTestServer.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <istream>
#include <sstream>
#include <thread>

namespace harbinode::testing {

std::optional<std::string> RecordedRequest::header(const std::string& lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) return value;
    }
    return std::nullopt;
}

namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    // \r is in the set because getline cuts at \n and leaves the \r of a CRLF on the line.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

struct HTTPTestServer::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> recorded;
    Handler handler = [](const RecordedRequest&) { return HTTPTestReply::ok("{}"); };
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> silent;  // held open until the server stops

    // One connection, one request. A pending asio operation holds a shared_ptr to the session,
    // which keeps its buffers alive; when a handler ends without starting another operation, the
    // session and its socket go, unless silent also holds the socket.
    struct Session : std::enable_shared_from_this<Session> {
        Impl& server;
        std::shared_ptr<asio::ip::tcp::socket> socket;
        asio::streambuf buffer;
        RecordedRequest request;
        std::size_t contentLength = 0;
        // A member, since asio::buffer refers to the string without copying it and the string must
        // outlive the asynchronous write.
        std::string reply;

        Session(Impl& s, asio::ip::tcp::socket sock)
            : server(s), socket(std::make_shared<asio::ip::tcp::socket>(std::move(sock))) {}

        void start() {
            auto self = shared_from_this();
            // May read past the blank line; headerBytes counts up to and including it, and what
            // follows stays in buffer as the start of the body.
            asio::async_read_until(*socket, buffer, "\r\n\r\n", [self](std::error_code ec, std::size_t headerBytes) {
                if (ec) return;
                self->parseHead(headerBytes);
                self->readBody();
            });
        }

        void parseHead(std::size_t headerBytes) {
            std::string head(asio::buffers_begin(buffer.data()),
                             asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(headerBytes));
            buffer.consume(headerBytes);
            std::istringstream lines(head);
            std::string line;
            std::getline(lines, line);
            std::istringstream requestLine(trimmed(line));
            requestLine >> request.method >> request.target;
            while (std::getline(lines, line)) {
                line = trimmed(line);
                if (line.empty()) continue;
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = lowerCased(line.substr(0, colon));
                std::string value = trimmed(line.substr(colon + 1));
                // Without this header contentLength stays 0 and the body is recorded as empty.
                if (name == "content-length") contentLength = static_cast<std::size_t>(std::stoull(value));
                request.headers.emplace_back(std::move(name), std::move(value));
            }
        }

        void readBody() {
            // With a Content-Length of 10 and 4 bytes that came along with the head, 6 more are
            // read, and the second pass finds 10 and responds.
            if (buffer.size() >= contentLength) {
                request.body.assign(asio::buffers_begin(buffer.data()),
                                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(contentLength));
                respond();
                return;
            }
            auto self = shared_from_this();
            asio::async_read(*socket, buffer, asio::transfer_exactly(contentLength - buffer.size()),
                             [self](std::error_code ec, std::size_t) {
                                 if (ec) return;
                                 self->readBody();
                             });
        }

        void respond() {
            Handler handler;
            {
                // The handler is copied under the lock and called after its release, so it may
                // itself call requests() or answer() without deadlock. The request is recorded
                // before the reply is made, so waitForRequests can return while the client is
                // still waiting.
                std::lock_guard lock(server.mutex);
                server.recorded.push_back(request);
                handler = server.handler;
            }
            server.changed.notify_all();
            const HTTPTestReply answer = handler(request);
            if (answer.noAnswer) {
                std::lock_guard lock(server.mutex);
                // This shared_ptr keeps the socket open after the session is gone, so the client
                // sees neither data nor a close.
                server.silent.push_back(socket);
                return;
            }
            std::ostringstream out;
            out << "HTTP/1.1 " << answer.status << ' ' << reasonPhrase(answer.status) << "\r\n";
            out << "Content-Length: " << answer.body.size() << "\r\n";
            out << "Connection: close\r\n";
            for (const auto& [name, value] : answer.headers) out << name << ": " << value << "\r\n";
            out << "\r\n" << answer.body;
            reply = out.str();
            auto self = shared_from_this();
            asio::async_write(*socket, asio::buffer(reply), [self](std::error_code, std::size_t) {
                std::error_code ignored;
                self->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                self->socket->close(ignored);
            });
        }
    };

    void accept() {
        acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            std::make_shared<Session>(*this, std::move(socket))->start();
            accept();
        });
    }
};

HTTPTestServer::HTTPTestServer() : impl_(std::make_shared<Impl>()) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Queued before the thread starts, because io_context::run returns at once when it has no
    // work. The socket is already listening, so a client can connect as soon as the constructor
    // returns.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HTTPTestServer::~HTTPTestServer() {
    // Pending sessions and silent connections are closed when the io_context goes away.
    impl_->io.stop();
    // stop() does not wait for pending operations; join waits for a handler that is still running,
    // so the thread is done with Impl before it is destroyed.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HTTPTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HTTPTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void HTTPTestServer::answer(HTTPTestReply reply) {
    answerWith([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HTTPTestServer::answerWith(Handler handler) {
    // A request whose handler was already copied in respond() still gets the old reply.
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HTTPTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

bool HTTPTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The count is checked before waiting, so requests already recorded give true at once; false
    // means the limit passed first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace harbinode::testing
