#pragma once
// Writes a JSON array one element at a time, so a long list of records reaches its bytes without first
// becoming one large value. The text is exactly writeJson of an array holding the same elements; the
// members are defined beside writeJson, which owns the bytes.
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace harbinode {

class JsonArrayWriter {
public:
    explicit JsonArrayWriter(const JsonWriteOptions& options);
    void append(const Json& element);
    // An element's text as this writer would place it; a store keeps it beside a record that never
    // changes, so a later save copies it instead of encoding the record again.
    std::string encodeElement(const Json& element) const;
    // Places a text that encodeElement of a writer with the same options made.
    void appendEncoded(std::string_view element);
    // Room for elements of this many bytes in all, so a large array is not copied as it grows.
    void reserve(std::size_t elementBytes, std::size_t elementCount);
    // The length of the finished array of `elementCount` encoded elements of `elementBytes` bytes in all, known
    // before any of it is built: a store refuses a save that would pass its bound without first making the text.
    static std::size_t arrayBytes(const JsonWriteOptions& options, std::size_t elementBytes, std::size_t elementCount);
    // The whole array; the writer starts a new, empty one.
    std::string finish();

private:
    JsonWriteOptions options_;
    std::string text_;
    bool empty_ = true;
};

}  // namespace harbinode
