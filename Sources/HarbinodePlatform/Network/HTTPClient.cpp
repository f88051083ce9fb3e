/*
 * Performs one blocking HTTP POST per call through libcurl's easy interface. post() checks the
 * URL's scheme, sets up a new handle, and lets curl feed the reply piece by piece to collect(),
 * which fills a ReplyCollector on post()'s stack. Afterwards the collector is looked at before
 * curl's result code, and a failure is mapped by kindOf to an HTTPClientError. Apart from curl's
 * one-time global setup, calls share no state.
 */
#include "HarbinodePlatform/Network/HTTPClient.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace harbinode {

namespace {

std::string describe(HTTPClientError::Kind kind) {
    switch (kind) {
    case HTTPClientError::Kind::unsupportedURL: return "unsupported URL";
    case HTTPClientError::Kind::cannotFindHost: return "A server with the specified hostname could not be found.";
    case HTTPClientError::Kind::cannotConnect: return "Could not connect to the server.";
    case HTTPClientError::Kind::timedOut: return "The request timed out.";
    case HTTPClientError::Kind::connectionLost: return "The network connection was lost.";
    case HTTPClientError::Kind::badServerResponse: return "bad server response";
    case HTTPClientError::Kind::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case HTTPClientError::Kind::other: return "The HTTP request failed.";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "The HTTP request failed.";
}

// curl's global setup has to come before other use of the library. call_once makes threads that
// arrive together wait until the first has finished it.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ReplyCollector {
    std::string body;
    std::size_t limit = 0;
    bool exceeded = false;
};

// curl calls this once for each piece of the body, which is not NUL-terminated, and takes a return
// value equal to the piece's length as success.
size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* collector = static_cast<ReplyCollector*>(context);
    const size_t length = size * count;
    // A body of exactly `limit` bytes is still accepted: with a limit of 131072 and 131000 bytes
    // held, a piece of 72 fits and one of 73 stops the transfer.
    if (collector->body.size() + length > collector->limit) {
        collector->exceeded = true;
        return CURL_WRITEFUNC_ERROR;  // stop reading; the reply is refused as a whole
    }
    collector->body.append(data, length);
    return length;
}

HTTPClientError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_URL_MALFORMAT: return HTTPClientError::Kind::unsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HTTPClientError::Kind::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return HTTPClientError::Kind::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return HTTPClientError::Kind::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return HTTPClientError::Kind::secureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return HTTPClientError::Kind::connectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL:  // after the scheme check: a reply curl cannot read as HTTP
    case CURLE_WEIRD_SERVER_REPLY: return HTTPClientError::Kind::badServerResponse;
    default: return HTTPClientError::Kind::other;
    }
}

// The URL must parse and name http or https itself: curl would otherwise guess a scheme.
bool hasHTTPScheme(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool accepted = false;
    // The flag lets schemes unknown to curl parse, so the comparison below is what refuses them.
    // No guessing flag is given, so "example.com/x" fails here.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
            const std::string text(scheme);
            accepted = text == "http" || text == "https";
        }
        // curl allocated the scheme string, so curl must free it; a null pointer is allowed.
        curl_free(scheme);
    }
    curl_url_cleanup(handle);
    return accepted;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The description is stored so that the pointer what() returns stays valid as long as the error
// object does.
HTTPClientError::HTTPClientError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describe(kind)) {}

CurlHTTPClient::CurlHTTPClient() { initialiseCurlOnce(); }

HTTPResponse CurlHTTPClient::post(const HTTPRequest& request) {
    initialiseCurlOnce();
    if (!hasHTTPScheme(request.url)) throw HTTPClientError(HTTPClientError::Kind::unsupportedURL, request.url);
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw HTTPClientError(HTTPClientError::Kind::other, "curl_easy_init failed");
    CURL* curl = handle.get();

    curl_slist* rawHeaders = nullptr;
    const std::string contentType = "Content-Type: " + request.contentType;
    rawHeaders = curl_slist_append(rawHeaders, contentType.c_str());
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");  // no "100-continue" round trip
    // curl keeps only a pointer to the header list, so this owner has to outlive
    // curl_easy_perform.
    std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);

    ReplyCollector collector;
    collector.limit = request.maximumBodyBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this curl may use signals for timeouts while resolving names, which does not work
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy the body, so `request` must stay unchanged until the transfer ends. The
    // explicit size below lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // curl reads 0 as no time limit at all, not as an immediate timeout.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = curl_easy_perform(curl);
    // Stays 0 when no response status arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    HTTPResponse response;
    // This test must come before the one on `code`: stopping in collect() makes curl report a
    // write error, which would otherwise be thrown as Kind::other. The status is kept and the
    // partial body dropped.
    if (collector.exceeded) {
        response.status = static_cast<int>(status);
        response.bodyExceededLimit = true;
        return response;
    }
    // An HTTP error status is not a curl failure here, so a 404 or 500 passes this test and is
    // returned as a response.
    if (code != CURLE_OK) {
        // curl may leave the buffer empty, in which case its fixed text for the code is used.
        std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
        throw HTTPClientError(kindOf(code), std::move(detail));
    }
    response.status = static_cast<int>(status);
    response.body = std::move(collector.body);
    return response;
}

// The client is built on the first call, and C++ makes that safe between threads. It has no fields
// and each post() creates its own handle, so callers can share it.
HTTPClient& sharedHTTPClient() {
    static CurlHTTPClient client;
    return client;
}

}  // namespace harbinode
