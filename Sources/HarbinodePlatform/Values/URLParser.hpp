#pragma once
// Splitting a URL into its parts, for the rules that judge where something comes from.
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

struct ParsedURL {
    std::string scheme;               // as written: "HTTPS" stays upper-case
    std::optional<std::string> host;  // as written; absent when the URL names none ("file:///a")
    std::string path;                 // as written, dot segments kept ("/a/../b" is not shortened)
    // Percent-decoded path; absent when decoding would give a NUL byte. Invalid escapes stay as written.
    std::optional<std::string> decodedPath;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Absent when libcurl refuses the text (empty, no scheme, spaces, a bad port...) and for the
// authority-less forms it would misread ("https:/x", "https:///x"). Any scheme is accepted;
// judging it is the caller's rule.
std::optional<ParsedURL> parseURL(std::string_view text);

}  // namespace harbinode
