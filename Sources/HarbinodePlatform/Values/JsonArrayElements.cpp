/*
 * Splits the text of one JSON array into slices, one per element, without building any values. A
 * cursor moves forward over the text: past the opening bracket, then by turns past an element and
 * a comma or the closing bracket. Each slice is cut between the cursor's positions before and
 * after an element. The slices point into the caller's text, which must therefore outlive them.
 */
#include "HarbinodePlatform/Values/JsonArrayElements.hpp"

#include <cstddef>

namespace harbinode {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class ElementScan {
public:
    explicit ElementScan(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (at_ < text_.size() && isJsonSpace(text_[at_])) ++at_;
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool atEnd() const { return at_ >= text_.size(); }
    std::size_t at() const { return at_; }

    // Past one string, its opening quote at the cursor. Plain pointers: this sees every byte of a store's file.
    bool skipString() {
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        const char* p = begin + at_ + 1;
        while (p < end) {
            const char c = *p++;
            if (c == '"') {
                at_ = static_cast<std::size_t>(p - begin);
                return true;
            }
            // Stepping over the escaped character unread keeps the inner quote of "a\"b" from
            // ending the string.
            if (c == '\\') ++p;  // whatever it escapes; the element's own parse checks it
        }
        at_ = text_.size();
        return false;
    }

    // Past one element: a string, an object or array to its matching close, or a bare word (number, literal) up
    // to the next delimiter.
    bool skipElement() {
        if (atEnd()) return false;
        const char first = text_[at_];
        if (first == '"') return skipString();
        if (first != '{' && first != '[') {
            const std::size_t start = at_;
            // A quote or an opening bracket ends a bare word too, so `1"a"` yields `1`, after
            // which the caller finds no comma and gives up.
            while (at_ < text_.size() && !isJsonSpace(text_[at_]) && text_[at_] != ',' && text_[at_] != ']' &&
                   text_[at_] != '}' && text_[at_] != '"' && text_[at_] != '{' && text_[at_] != '[')
                ++at_;
            return at_ > start;
        }
        // Only depth is counted, not the kind of bracket: `{"a":[1]}` runs 1, 2, 1, 0, and `[}`
        // closes as well. The cursor starts on an opening bracket, so depth is at least 1 before
        // the first close.
        std::size_t depth = 0;
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        while (at_ < text_.size()) {
            const char* p = begin + at_;
            while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']') ++p;
            at_ = static_cast<std::size_t>(p - begin);
            if (p == end) return false;
            if (*p == '"') {
                if (!skipString()) return false;
                continue;
            }
            ++at_;
            if (*p == '{' || *p == '[') {
                ++depth;
            } else if (--depth == 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<std::string_view>> jsonArrayElements(std::string_view text) {
    ElementScan scan(text);
    scan.skipSpace();
    if (!scan.take('[')) return std::nullopt;
    std::vector<std::string_view> elements;
    scan.skipSpace();
    if (!scan.take(']')) {
        for (;;) {
            const std::size_t start = scan.at();
            // An empty slot ends here: in `[1,]` the cursor stands on `]` after the comma, and a
            // bare word of no length is refused.
            if (!scan.skipElement()) return std::nullopt;
            elements.push_back(text.substr(start, scan.at() - start));
            scan.skipSpace();
            if (scan.take(']')) break;
            if (!scan.take(',')) return std::nullopt;
            scan.skipSpace();
        }
    }
    scan.skipSpace();
    if (!scan.atEnd()) return std::nullopt;
    return elements;
}

}  // namespace harbinode
