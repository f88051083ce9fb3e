/*
 * Wraps std::regex behind a pointer to a type defined only here; the special members are defaulted
 * in this unit because they need that type complete. A moved-from Pattern holds no regex and may
 * only be assigned to or destroyed.
 */
#include "Support/Pattern.hpp"

#include <iterator>
#include <regex>

namespace harbinode::testing {

struct Pattern::Compiled {
    std::regex regex;
};

namespace {

// Copies the groups out as strings, since an smatch only points into the searched text.
std::vector<std::string> groupsOf(const std::smatch& found) {
    std::vector<std::string> groups;
    groups.reserve(found.size());
    for (const auto& group : found) groups.push_back(group.str());
    return groups;
}

}  // namespace

// Throws std::regex_error when the expression is malformed.
Pattern::Pattern(const std::string& expression) : compiled_(std::make_unique<Compiled>(Compiled{std::regex(expression)})) {}
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::matches(const std::string& text) const { return std::regex_match(text, compiled_->regex); }

std::optional<std::vector<std::string>> Pattern::match(const std::string& text) const {
    std::smatch found;
    if (!std::regex_match(text, found, compiled_->regex)) return std::nullopt;
    return groupsOf(found);
}

std::optional<std::vector<std::string>> Pattern::search(const std::string& text) const {
    std::smatch found;
    if (!std::regex_search(text, found, compiled_->regex)) return std::nullopt;
    return groupsOf(found);
}

// The search goes on after the end of each match, so "aa" occurs twice in "aaaaa".
std::size_t Pattern::count(const std::string& text) const {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), compiled_->regex), std::sregex_iterator()));
}

std::string Pattern::replace(const std::string& text, const std::string& with) const {
    return std::regex_replace(text, compiled_->regex, with);
}

bool matchesPattern(const std::string& text, const std::string& expression) { return Pattern(expression).matches(text); }

}  // namespace harbinode::testing
