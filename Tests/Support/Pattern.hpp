#pragma once
// A regular expression (ECMAScript, as std::regex reads it) for checking what programs print. Built here, in one
// unit: std::regex's templates cost a test unit several seconds of compiling, so test units use this instead.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbinode::testing {

class Pattern {
public:
    explicit Pattern(const std::string& expression);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // The whole text matches.
    bool matches(const std::string& text) const;
    // The whole text matches: the match and its groups ([0] the whole text, [n] group n, empty when it took no
    // part); absent when it does not match.
    std::optional<std::vector<std::string>> match(const std::string& text) const;
    // The first place in the text that matches: that match and its groups, as match() gives them.
    std::optional<std::vector<std::string>> search(const std::string& text) const;
    // How many times, one after another without overlapping, the pattern occurs in the text.
    std::size_t count(const std::string& text) const;
    // The text with every occurrence replaced ($1 and the like name groups, as in std::regex_replace).
    std::string replace(const std::string& text, const std::string& with) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// Pattern(expression).matches(text), for a pattern used once.
bool matchesPattern(const std::string& text, const std::string& expression);

}  // namespace harbinode::testing
