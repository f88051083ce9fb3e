#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string stringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Standard alphabet with padding.
std::string base64Encode(const Bytes& data);
// Strict: standard alphabet, correct padding, no white space, zero unused bits. Absent otherwise.
std::optional<Bytes> base64Decode(std::string_view text);

std::string hexLower(const Bytes& data);

}  // namespace harbinode
