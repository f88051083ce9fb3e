#include "HarbinodePlatform/Values/URLParser.hpp"

#include <curl/curl.h>

#include <memory>

namespace harbinode {

namespace {

struct HandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(handle, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
    // libcurl wants a NUL-terminated string; an embedded NUL would cut the URL short.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    std::unique_ptr<CURLU, HandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // PATH_AS_IS: without it libcurl removes "/../" before any rule could see it.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return std::nullopt;
    }

    ParsedURL parts;
    // libcurl lower-cases the scheme; rules that compare it as written take it from the text.
    const auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || owned.size() <= scheme->size() || owned[scheme->size()] != ':' ||
        !equalIgnoringASCIICase(std::string_view(owned).substr(0, scheme->size()), *scheme)) {
        return std::nullopt;
    }
    parts.scheme = owned.substr(0, scheme->size());

    // libcurl reads "https:/x" and "https:///x" as naming host "x", where the URL names none.
    // Such a text is refused rather than split into parts it does not have.
    const std::string_view rest = std::string_view(owned).substr(scheme->size() + 1);
    const bool writesAuthority = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/' &&
                                 rest[2] != '?' && rest[2] != '#';
    auto host = part(handle.get(), CURLUPART_HOST);
    if (host && !host->empty()) {
        if (!writesAuthority) return std::nullopt;
        parts.host = std::move(host);
    }

    parts.path = part(handle.get(), CURLUPART_PATH).value_or("");
    parts.decodedPath = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    return parts;
}

}  // namespace harbinode
