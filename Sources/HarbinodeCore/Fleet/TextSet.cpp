/*
 * Stores each text under its normal form, so that insertion, lookup and equality work on that key
 * while output gives back the spelling first inserted.
 */
#include "HarbinodeCore/Fleet/TextSet.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

// Pure ASCII is already in normal form, so only a byte of 0x80 or above makes the call to nfc
// necessary.
std::string keyOf(std::string_view text) {
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) return nfc(text);
    }
    return std::string(text);
}

}  // namespace

TextSet::TextSet(std::initializer_list<std::string> texts) {
    for (const auto& text : texts) insert(text);
}

TextSet::TextSet(const std::vector<std::string>& texts) {
    for (const auto& text : texts) insert(text);
}

void TextSet::insert(std::string text) {
    // The key must be taken before the text is moved. An "é" given as one code point and again as
    // "e" plus a combining accent yields one key, and try_emplace then leaves the first entry
    // untouched.
    std::string key = keyOf(text);
    byKey_.try_emplace(std::move(key), std::move(text));
}

bool TextSet::contains(std::string_view text) const { return byKey_.count(keyOf(text)) != 0; }

std::vector<std::string> TextSet::values() const {
    std::vector<std::string> out;
    out.reserve(byKey_.size());
    for (const auto& entry : byKey_) out.push_back(entry.second);
    return out;
}

Json TextSet::toJson() const {
    Json array = Json::array();
    for (const auto& entry : byKey_) array.push_back(entry.second);
    return array;
}

TextSet TextSet::read(const Json& object, std::string_view key) {
    TextSet set;
    for (const auto& element : requireArray(object, key)) set.insert(stringValue(element, key));
    return set;
}

bool TextSet::operator==(const TextSet& other) const {
    if (byKey_.size() != other.byKey_.size()) return false;
    // Both maps iterate in key order, so equal sets match step by step; the size check above keeps
    // b within its map. Spellings are not compared.
    for (auto a = byKey_.begin(), b = other.byKey_.begin(); a != byKey_.end(); ++a, ++b) {
        if (a->first != b->first) return false;
    }
    return true;
}

}  // namespace harbinode
