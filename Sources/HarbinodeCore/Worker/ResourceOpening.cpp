/*
 * Checks URL texts, carries them in requests and receipts as JSON, and opens them once the owner
 * has approved. Both ways of making a request go through the URL parser, but each then applies its
 * own scheme rules. On the worker a request goes to the local opener, which answers with a
 * receipt; on the coordinator the client posts the request and decodes the receipt that comes
 * back. The parser splits and checks a text without changing it, so the URL that is opened is the
 * one that was given.
 */
#include "HarbinodeCore/Worker/ResourceOpening.hpp"

#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"

#include <algorithm>

namespace harbinode {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or a well-formed "%XX".
bool validPart(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the size and
            // it is refused, while "%41" passes and the loop then skips its two digits.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// Changes ASCII letters only, by their fixed distance of 32, so the result does not depend on the
// locale.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// Takes the text between "//" and the next "/", and fills user, password, host and port. On false,
// some parts may already be set, so the caller must drop them.
bool parseAuthority(std::string_view authority, URLParts& parts) {
    auto at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        if (!validPart(userInfo, ":")) return false;
        // The first colon splits, so "u:a:b" is user "u" and password "a:b". Without a colon,
        // substr up to npos takes the whole text as the user.
        auto colon = userInfo.find(':');
        parts.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) parts.password = std::string(userInfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A bracketed literal holds colons of its own, so the port is looked for only after the "]".
    // The brackets stay part of the host.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view literal = authority.substr(1, close - 1);
        if (literal.empty()) return false;
        for (char c : literal) {
            if (!(isHex(c) || c == ':' || c == '.' || isUnreserved(c) || isSubDelim(c))) return false;
        }
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        // The last colon starts the port. An earlier one stays in the host and fails validPart
        // there, so "a:b:80" is refused.
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!validPart(host, "")) return false;
    }
    if (port) {
        // An empty port passes, so "h:" gives the host "h" and a port that is present but empty.
        if (!std::all_of(port->begin(), port->end(), isDigit)) return false;
        parts.port = std::string(*port);
    }
    parts.host = std::string(host);
    return true;
}

}  // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    URLParts parts;
    // Fragment and query first: neither may hold "#", and only the query ends at the first "?".
    auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        std::string_view fragment = text.substr(hash + 1);
        if (!validPart(fragment, ":@/?")) return std::nullopt;
        parts.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    auto question = text.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = text.substr(question + 1);
        if (!validPart(query, ":@/?")) return std::nullopt;
        parts.query = std::string(query);
        text = text.substr(0, question);
    }
    auto colon = text.find(':');
    auto slash = text.find('/');
    // A colon after the first slash belongs to the path, as in "a/b:c". Without a slash before it,
    // it ends a scheme: "localhost:80" has scheme "localhost" and path "80".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = text.substr(0, colon);
        // A first path segment holding ":" is no relative reference, so this must be a scheme.
        if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
        for (char c : scheme) {
            if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        }
        parts.scheme = std::string(scheme);
        text.remove_prefix(colon + 1);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        // Query and fragment are already gone, so a slash or the end of the text is all that can
        // end the authority.
        auto end = text.find('/');
        std::string_view authority = text.substr(0, end);
        if (!parseAuthority(authority, parts)) return std::nullopt;
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    if (!validPart(text, ":@/")) return std::nullopt;
    parts.path = std::string(text);
    return parts;
}

namespace {

std::string describe(ResourceOpenError::Kind kind, const std::string& scheme) {
    switch (kind) {
        case ResourceOpenError::Kind::schemeNotAllowed: return "The URL scheme is not registered: " + scheme + ".";
        case ResourceOpenError::Kind::invalidURL: return "The requested app or web URL is invalid.";
        case ResourceOpenError::Kind::approvalRequired:
            return "Owner approval is required before opening this resource.";
        case ResourceOpenError::Kind::openFailed: return "macOS could not open the requested resource.";
    }
    return {};
}

}  // namespace

// The description is built from the other two members, so both must stay declared before it in the
// class.
ResourceOpenError::ResourceOpenError(Kind kind, std::string scheme)
    : kind_(kind), scheme_(std::move(scheme)), description_(describe(kind_, scheme_)) {}

ResourceOpenRequest::ResourceOpenRequest(std::string url, bool ownerApproved,
                                         const std::set<std::string>& allowedCustomSchemes)
    : url_(std::move(url)), ownerApproved_(ownerApproved) {
    // Reads the member, since the parameter has been moved from.
    auto parts = URLParts::parse(url_);
    if (!parts || !parts->scheme) throw ResourceOpenError::invalidURL();
    // Schemes are compared in lower case, so "HTTPS" counts as https, and entries in the allowed
    // set must be lower case to match. The stored URL keeps its own spelling.
    std::string scheme = lowered(*parts->scheme);
    if (scheme.empty()) throw ResourceOpenError::invalidURL();
    // User and password are set only from an authority. In "mailto:a@b" the "@" is part of the
    // path, so this does not refuse it.
    if (parts->user) throw ResourceOpenError::invalidURL();
    if (parts->password) throw ResourceOpenError::invalidURL();
    if (scheme == "http" || scheme == "https") {
        if (!parts->host || parts->host->empty()) throw ResourceOpenError::invalidURL();
        return;
    }
    // Custom schemes need no host.
    if (!allowedCustomSchemes.contains(scheme)) throw ResourceOpenError::schemeNotAllowed(scheme);
}

Json ResourceOpenRequest::toJson() const {
    Json json = Json::object();
    json["url"] = url_;
    json["ownerApproved"] = ownerApproved_;
    return json;
}

ResourceOpenRequest ResourceOpenRequest::fromJson(const Json& value) {
    requireObject(value, "ResourceOpenRequest");
    std::string url = requireString(value, "url");
    bool ownerApproved = optionalBool(value, "ownerApproved").value_or(false);
    auto parts = URLParts::parse(url);
    if (!parts) throw JsonDecodeError("The \"url\" value is not a valid URL.");
    // Stricter than construction: only web addresses are opened for a request that arrives.
    std::string scheme = parts->scheme ? lowered(*parts->scheme) : std::string();
    if (scheme != "http" && scheme != "https") throw ResourceOpenError::schemeNotAllowed(scheme);
    if (!parts->host) throw ResourceOpenError::schemeNotAllowed(scheme);
    if (parts->user || parts->password) throw ResourceOpenError::schemeNotAllowed(scheme);
    // Uses the private constructor, which checks nothing, so every rule for arriving requests has
    // to be applied above this line.
    return ResourceOpenRequest(std::move(url), ownerApproved);
}

Json ResourceOpenReceipt::toJson(DateForm dates) const {
    Json json = Json::object();
    json["url"] = url;
    json["opened"] = opened;
    json["message"] = message;
    json["completedAt"] = encodeDate(completedAt, dates);
    return json;
}

ResourceOpenReceipt ResourceOpenReceipt::fromJson(const Json& value, DateForm dates) {
    requireObject(value, "ResourceOpenReceipt");
    std::string url = requireString(value, "url");
    // Parsing serves as a check only and the text is kept as received. A relative reference passes
    // too, as no scheme is asked for here.
    if (!URLParts::parse(url)) throw JsonDecodeError("The \"url\" value is not a valid URL.");
    return {std::move(url), requireBool(value, "opened"), requireString(value, "message"),
            requireDate(value, "completedAt", dates)};
}

// Leaves the opener untouched; the message depends on the approval flag alone.
ResourceOpenReceipt LocalResourceOpener::preview(const ResourceOpenRequest& request) const {
    return {request.url(), false, request.ownerApproved() ? "Ready to open." : "Waiting for owner approval.",
            clock_->now()};
}

// Approval is checked before the opener is called. Failures throw, so a returned receipt always
// says opened, and its time is read after the opener has returned.
ResourceOpenReceipt LocalResourceOpener::open(const ResourceOpenRequest& request) const {
    if (!request.ownerApproved()) throw ResourceOpenError::approvalRequired();
    if (!opener_->open(request.url())) throw ResourceOpenError::openFailed();
    return {request.url(), true, kResourceOpenedMessage, clock_->now()};
}

// Two URLs meet here: `url` is the endpoint posted to, while the resource to open travels inside
// the request's JSON. The reply's size and the waiting time are both bounded.
ResourceOpenReceipt ResourceOpenClient::open(const ResourceOpenRequest& request, const std::string& url) const {
    Json reply = exchangeJSON(*http_, url, request.toJson(), JSONExchangeOptions{timeout_, kMaximumJSONReplyBytes});
    return ResourceOpenReceipt::fromJson(reply, DateForm::number);
}

}  // namespace harbinode
