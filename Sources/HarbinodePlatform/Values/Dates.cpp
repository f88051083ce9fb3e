/*
 * Turns timestamps into ISO 8601 text, JSON values and localised display text, and reads the first
 * two back. ISO text goes through day counts: the formatter splits Unix seconds into days and a
 * remainder for civilFromDays, and the parser rebuilds the seconds with daysFromCivil. The JSON
 * functions pick a number or ISO text by DateForm, and the keyed readers add the key to a decoding
 * error. Display text comes from ICU, with a slice of the UTC ISO text when ICU gives no
 * formatter.
 */
#include "HarbinodePlatform/Values/Dates.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace harbinode {

namespace {

// Civil-date arithmetic on the proleptic Gregorian calendar (days relative to 1970-01-01).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day falls at the end. 2001-01-01 becomes year
    // 2000, day 306, and the result is 5 * 146097 + 306 - 719468 = 11323 days, or 978307200
    // seconds, which is kUnixEpochOffset.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here and February month 11; the -3 relies on unsigned wrap-around. (153 *
    // month + 2) / 5 gives the days before the month: 0, 31, 61 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: 11323 gives era 5, day 306 of it, mp 10, and so 2001-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term keeps day 146096, the final
    // one of an era, in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, as it indexes the table without a check.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Unix seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: ISO text stays four-digit.
constexpr std::int64_t kMinUnix = -62135596800;
constexpr std::int64_t kMaxUnix = 253402300799;

}  // namespace

Timestamp nowTimestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return timestampFromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::string formatISO8601(Timestamp t) {
    // The whole second containing the instant: floor the 2001-based value first so that adding
    // the epoch offset (exact for integers) cannot round a fraction up into the next second.
    std::int64_t unix;
    // NaN would pass both range tests below, and converting it to an integer is undefined, so it
    // is shown as 2001-01-01T00:00:00Z.
    if (std::isnan(t)) {
        unix = static_cast<std::int64_t>(kUnixEpochOffset);
    } else {
        const double whole = std::floor(t) + kUnixEpochOffset;
        // Clamping before the cast also covers infinities and values too large for an int64.
        if (whole <= static_cast<double>(kMinUnix)) unix = kMinUnix;
        else if (whole >= static_cast<double>(kMaxUnix)) unix = kMaxUnix;
        else unix = static_cast<std::int64_t>(whole);
    }
    std::int64_t days = unix / 86400;
    std::int64_t rest = unix % 86400;
    // Division truncates towards zero, so times before 1970 need a step back: -1 gives day -1 and
    // second 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buffer[32];
    // The clamped year keeps the text at exactly 20 characters, which the fallbacks below rely on
    // when they cut pieces out by position.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buffer;
}

std::optional<Timestamp> parseISO8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20) return std::nullopt;
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = text[i];
        if (kShape[i] == 'd') {
            if (c < '0' || c > '9') return std::nullopt;
        } else if (c != kShape[i]) {
            return std::nullopt;
        }
    }
    // The shape check has already proved these places to be digits.
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The month is tested before daysInMonth uses it, and 2023-02-29 is refused instead of rolling
    // over into March.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    // Neither 24:00:00 nor a leap second written as :60 is accepted.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t unix = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                              hour * 3600 + minute * 60 + second;
    return timestampFromUnix(static_cast<double>(unix));
}

// The number form keeps the fraction of a second; the ISO form drops it.
Json encodeDate(Timestamp t, DateForm form) {
    if (form == DateForm::iso8601) return Json(formatISO8601(t));
    return Json(static_cast<double>(t));
}

Timestamp decodeDate(const Json& value, DateForm form) {
    if (form == DateForm::number) {
        if (!value.is_number()) throw JsonDecodeError("Expected a date as a number.");
        return value.get<double>();
    }
    if (!value.is_string()) throw JsonDecodeError("Expected a date as an ISO 8601 text.");
    auto parsed = parseISO8601(value.get_ref<const std::string&>());
    if (!parsed) throw JsonDecodeError("Expected date string to be ISO8601-formatted.");
    return *parsed;
}

Timestamp requireDate(const Json& object, std::string_view key, DateForm form) {
    // Looked up outside the try block, so that a missing key's own error is not extended with the
    // key a second time.
    const Json& value = requireKey(object, key);
    try {
        return decodeDate(value, form);
    } catch (const JsonDecodeError& e) {
        throw JsonDecodeError(std::string(e.what()) + " (key \"" + std::string(key) + "\")");
    }
}

std::optional<Timestamp> optionalDate(const Json& object, std::string_view key, DateForm form) {
    const Json* value = optionalValue(object, key);
    // Missing and null both count as absent, but a present value of the wrong form still throws.
    if (value == nullptr) return std::nullopt;
    try {
        return decodeDate(*value, form);
    } catch (const JsonDecodeError& e) {
        throw JsonDecodeError(std::string(e.what()) + " (key \"" + std::string(key) + "\")");
    }
}

namespace {

std::string formatWithICU(Timestamp t, icu::DateFormat* format, const std::string& timeZoneID) {
    // The formatter takes ownership of the new zone. With an empty ID it keeps the default zone it
    // was created with.
    if (!timeZoneID.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID)));
    icu::UnicodeString text;
    // ICU counts milliseconds from 1970, hence the change of epoch and the factor of 1000.
    format->format(static_cast<UDate>(unixSeconds(t) * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::Locale localeFor(const std::string& localeID) {
    return localeID.empty() ? icu::Locale::getDefault() : icu::Locale(localeID.c_str());
}

}  // namespace

std::string formatAbbreviatedDate(Timestamp t, const std::string& localeID, const std::string& timeZoneID) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, localeFor(localeID)));
    // The first ten characters are YYYY-MM-DD, in UTC whatever zone was asked for.
    if (!format) return formatISO8601(t).substr(0, 10);
    return formatWithICU(t, format.get(), timeZoneID);
}

std::string formatShortTime(Timestamp t, const std::string& localeID, const std::string& timeZoneID) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, localeFor(localeID)));
    // Characters 11 to 15 are HH:MM, again in UTC.
    if (!format) return formatISO8601(t).substr(11, 5);
    return formatWithICU(t, format.get(), timeZoneID);
}

}  // namespace harbinode
