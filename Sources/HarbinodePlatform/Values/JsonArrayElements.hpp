#pragma once
// The elements of a JSON array as slices of its text, found without parsing them: a store's file of a hundred
// thousand records is then read one element at a time, and a record's bytes are at hand as they stand in the file.
#include <optional>
#include <string_view>
#include <vector>

namespace harbinode {

// The text of each element of the one array `text` holds, in order, without the white space around them. The scan
// knows strings (and their escapes) and nesting, nothing more: an element it hands back may still be invalid JSON,
// so each is parsed on its own. Absent when `text` is not an array of comma-separated elements with only white
// space around them (a byte order mark included); the text is then parsed whole, which says what is wrong.
std::optional<std::vector<std::string_view>> jsonArrayElements(std::string_view text);

}  // namespace harbinode
