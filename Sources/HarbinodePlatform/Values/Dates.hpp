#pragma once
// Timestamps are seconds since 2001-01-01 00:00:00 UTC, with their fraction.
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

using Timestamp = double;

inline constexpr double kUnixEpochOffset = 978307200.0;  // Unix seconds = t + offset

inline double unixSeconds(Timestamp t) { return t + kUnixEpochOffset; }
inline Timestamp timestampFromUnix(double unix) { return unix - kUnixEpochOffset; }

Timestamp nowTimestamp();

// "2026-12-16T12:00:00Z": UTC, whole seconds, the fraction truncated (never rounded).
std::string formatISO8601(Timestamp t);
// Strict: exactly YYYY-MM-DDTHH:MM:SSZ. Absent on any other form.
std::optional<Timestamp> parseISO8601(std::string_view text);

// The calendar date alone in the locale's abbreviated style ("Mar 1, 2026" in en_US). An empty locale or time
// zone means the user's own (LANG/LC_*, TZ or /etc/localtime).
std::string formatAbbreviatedDate(Timestamp t, const std::string& localeID = "", const std::string& timeZoneID = "");

// The time of day alone in the locale's short style ("2:05 PM" in en_US, "14:05" in de_DE); the same
// defaults as formatAbbreviatedDate.
std::string formatShortTime(Timestamp t, const std::string& localeID = "", const std::string& timeZoneID = "");

// How a document carries its dates.
enum class DateForm { number, iso8601 };

Json encodeDate(Timestamp t, DateForm form);
// A number where ISO is expected fails, and the reverse (JsonDecodeError).
Timestamp decodeDate(const Json& value, DateForm form);
Timestamp requireDate(const Json& object, std::string_view key, DateForm form);
std::optional<Timestamp> optionalDate(const Json& object, std::string_view key, DateForm form);

}  // namespace harbinode
