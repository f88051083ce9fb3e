/*
 * Enforces the form of an idempotency key when it is constructed, so a key that fails the rules
 * never becomes an object and the gate's map is not reached with it.
 */
#include "HarbinodeCore/Capabilities/CapabilityRequestIdempotencyGate.hpp"

namespace harbinode {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

const char* CapabilityRequestIdempotencyKeyError::what() const noexcept {
    return "An idempotency key is 1 to 128 letters, digits, \".\", \"_\" and \"-\", starts with a letter or digit and "
           "holds no \"..\".";
}

// The rules work on bytes: any byte of a non-ASCII character fails the character rule.
bool CapabilityRequestIdempotencyKey::isValid(std::string_view text) {
    // The empty test must come first because front() is undefined on an empty view.
    if (text.empty() || text.size() > kMaximumBytes) return false;
    if (!isAsciiAlphanumeric(static_cast<unsigned char>(text.front()))) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAsciiAlphanumeric(c) && c != '-' && c != '.' && c != '_') return false;
    }
    // Single dots pass the loop, so "a.b" is valid while "a..b" is refused here.
    return text.find("..") == std::string_view::npos;
}

// Checks the member, since the parameter has already been moved from.
CapabilityRequestIdempotencyKey::CapabilityRequestIdempotencyKey(std::string rawValue) : rawValue_(std::move(rawValue)) {
    if (!isValid(rawValue_)) throw CapabilityRequestIdempotencyKeyError();
}

}  // namespace harbinode
