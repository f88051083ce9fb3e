#pragma once
// A set of texts, with membership by canonical equivalence like every other text comparison.
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class TextSet {
public:
    TextSet() = default;
    TextSet(std::initializer_list<std::string> texts);
    explicit TextSet(const std::vector<std::string>& texts);

    // The first spelling of a text is the one kept.
    void insert(std::string text);
    bool contains(std::string_view text) const;
    std::size_t size() const { return byKey_.size(); }
    bool empty() const { return byKey_.empty(); }
    std::vector<std::string> values() const;  // in the byte order of their normal forms

    Json toJson() const;  // an array of strings
    // The array of strings under `key`; repeated texts collapse into one. JsonDecodeError otherwise.
    static TextSet read(const Json& object, std::string_view key);

    bool operator==(const TextSet& other) const;

private:
    std::map<std::string, std::string> byKey_;  // normal form -> text as first given
};

}  // namespace harbinode
