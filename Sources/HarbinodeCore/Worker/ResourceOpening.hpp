#pragma once
// Opening a web address (or an explicitly allowed custom scheme) on a worker, under owner approval.
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/URLOpener.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace harbinode {

// The RFC 3986 parts of a URL text. Only texts made of URL characters (no blank, no quote, no
// control or non-ASCII character, "%" followed by two hex digits) with a well-formed authority parse.
struct URLParts {
    std::optional<std::string> scheme;    // as written
    std::optional<std::string> user;      // present, possibly empty, when the authority has "@"
    std::optional<std::string> password;  // present when the user part has ":"
    std::optional<std::string> host;      // present, possibly empty, when there is an authority ("//")
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<URLParts> parse(std::string_view text);
};

class ResourceOpenError : public std::exception {
public:
    enum class Kind { schemeNotAllowed, invalidURL, approvalRequired, openFailed };

    static ResourceOpenError schemeNotAllowed(std::string scheme) {
        return ResourceOpenError(Kind::schemeNotAllowed, std::move(scheme));
    }
    static ResourceOpenError invalidURL() { return ResourceOpenError(Kind::invalidURL, {}); }
    static ResourceOpenError approvalRequired() { return ResourceOpenError(Kind::approvalRequired, {}); }
    static ResourceOpenError openFailed() { return ResourceOpenError(Kind::openFailed, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::string& scheme() const noexcept { return scheme_; }  // schemeNotAllowed's payload
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

    bool operator==(const ResourceOpenError& other) const noexcept {
        return kind_ == other.kind_ && scheme_ == other.scheme_;
    }

private:
    ResourceOpenError(Kind kind, std::string scheme);
    Kind kind_;
    std::string scheme_;
    std::string description_;
};

class ResourceOpenRequest {
public:
    // The URL is kept exactly as given. Throws ResourceOpenError: invalidURL for a text without a
    // scheme (or not a URL at all), with a user or password part, or an http(s) URL without a host;
    // schemeNotAllowed(lower-cased scheme) for another scheme not in the allowed set (exact match).
    ResourceOpenRequest(std::string url, bool ownerApproved, const std::set<std::string>& allowedCustomSchemes);
    static ResourceOpenRequest make(std::string url, bool ownerApproved,
                                    const std::set<std::string>& allowedCustomSchemes) {
        return ResourceOpenRequest(std::move(url), ownerApproved, allowedCustomSchemes);
    }

    const std::string& url() const { return url_; }
    bool ownerApproved() const { return ownerApproved_; }

    Json toJson() const;  // {"url": ..., "ownerApproved": ...}
    // "ownerApproved" may be missing (false). A "url" that is no URL throws JsonDecodeError; one that
    // is not http(s) with a host and no user or password throws ResourceOpenError::schemeNotAllowed.
    static ResourceOpenRequest fromJson(const Json& value);

    bool operator==(const ResourceOpenRequest&) const = default;

private:
    ResourceOpenRequest(std::string url, bool ownerApproved) : url_(std::move(url)), ownerApproved_(ownerApproved) {}
    std::string url_;
    bool ownerApproved_;
};

struct ResourceOpenReceipt {
    std::string url;
    bool opened = false;
    std::string message;
    Timestamp completedAt = 0;

    // The "/resource-open" route writes dates as numbers at both ends.
    Json toJson(DateForm dates) const;
    static ResourceOpenReceipt fromJson(const Json& value, DateForm dates);  // JsonDecodeError

    bool operator==(const ResourceOpenReceipt&) const = default;
};

inline constexpr const char* kResourceOpenedMessage = "Opened by macOS.";

// The worker side: hands an approved request's URL to the desktop.
// Receipts carry the clock's time. Both are borrowed.
class LocalResourceOpener {
public:
    LocalResourceOpener(URLOpener& opener, const Clock& clock) : opener_(&opener), clock_(&clock) {}

    // Opens nothing: "Ready to open." or "Waiting for owner approval.", opened false.
    ResourceOpenReceipt preview(const ResourceOpenRequest& request) const;
    // Throws approvalRequired (nothing opened) or openFailed.
    ResourceOpenReceipt open(const ResourceOpenRequest& request) const;

private:
    URLOpener* opener_;
    const Clock* clock_;
};

// The coordinator side: posts with dates as numbers to the endpoint URL unchanged.
// Fails with HTTPClientError (exchange), NodeEventError (status outside 2xx) or JsonDecodeError (reply).
class ResourceOpenClient {
public:
    explicit ResourceOpenClient(HTTPClient& http, std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), timeout_(timeout) {}

    ResourceOpenReceipt open(const ResourceOpenRequest& request, const std::string& url) const;

private:
    HTTPClient* http_;
    std::chrono::milliseconds timeout_;
};

}  // namespace harbinode
