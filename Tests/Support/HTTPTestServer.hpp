#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers as told.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harbinode::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    // First header with this (lower-case) name.
    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

struct HTTPTestReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in addition to Content-Length
    bool noAnswer = false;  // keep the connection open and never answer

    static HTTPTestReply ok(std::string body) { return {200, std::move(body), {}, false}; }
    static HTTPTestReply withStatus(int status, std::string body = {}) { return {status, std::move(body), {}, false}; }
    static HTTPTestReply redirect(int status, std::string location) {
        return {status, {}, {{"Location", std::move(location)}}, false};
    }
    static HTTPTestReply silence() { return {0, {}, {}, true}; }
};

class HTTPTestServer {
public:
    using Handler = std::function<HTTPTestReply(const RecordedRequest&)>;

    // Listens on 127.0.0.1 on a free port; answers 200 with "{}" until told otherwise.
    HTTPTestServer();
    ~HTTPTestServer();
    HTTPTestServer(const HTTPTestServer&) = delete;
    HTTPTestServer& operator=(const HTTPTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/") const;

    // Every later request gets this reply.
    void answer(HTTPTestReply reply);
    // Every later request is answered by the handler (called on the server's thread).
    void answerWith(Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Waits (bounded) until at least `count` requests have been recorded.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace harbinode::testing
