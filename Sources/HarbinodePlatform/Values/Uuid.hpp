#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Version 4 from the secure random source.
    static Uuid random();
    // 8-4-4-4-12 hexadecimal digits, either case; absent otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    std::string upperString() const;  // how UUIDs are written
    std::string lowerString() const;  // canonical approval bytes only

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace harbinode

template <>
struct std::hash<harbinode::Uuid> {
    std::size_t operator()(const harbinode::Uuid& u) const noexcept;
};
