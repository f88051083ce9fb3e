#pragma once
// One HTTP exchange: POST a body, read the reply. http and https only, redirects never followed.
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

namespace harbinode {

inline constexpr std::chrono::milliseconds kDefaultHTTPTimeout{15000};

struct HTTPRequest {
    std::string url;  // used exactly as given
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds timeout = kDefaultHTTPTimeout;  // the whole exchange, connecting included
    std::size_t maximumBodyBytes = 131072;  // a longer reply body is not kept (see HTTPResponse)
};

struct HTTPResponse {
    int status = 0;
    std::string body;                // at most maximumBodyBytes
    bool bodyExceededLimit = false;  // the server sent more than maximumBodyBytes; body is then empty
};

class HTTPClientError : public std::exception {
public:
    enum class Kind {
        unsupportedURL,   // not a URL, or a scheme other than http / https
        cannotFindHost,
        cannotConnect,
        timedOut,
        connectionLost,   // the exchange broke off
        badServerResponse,  // what came back was no HTTP reply
        secureConnectionFailed,
        other,
    };

    HTTPClientError(Kind kind, std::string detail = {});
    Kind kind() const noexcept { return kind_; }
    // A short generic description of the failure.
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
    std::string description_;
};

class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    // Any reply that is HTTP is returned, whatever its status; everything else throws HTTPClientError.
    virtual HTTPResponse post(const HTTPRequest& request) = 0;
};

// libcurl: no "Expect:" header, no redirects, no signals. Safe to use from several threads at once.
class CurlHTTPClient : public HTTPClient {
public:
    CurlHTTPClient();
    HTTPResponse post(const HTTPRequest& request) override;
};

// The process-wide client the JSON clients use unless given another.
HTTPClient& sharedHTTPClient();

}  // namespace harbinode
