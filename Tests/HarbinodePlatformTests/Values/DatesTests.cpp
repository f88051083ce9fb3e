/*
 * Checks the conversions between a Timestamp, a double counting seconds from 2001-01-01T00:00:00Z,
 * and its text and JSON forms. The early tests fix the ISO 8601 writer and its strict reader
 * against each other, and the later ones send dates through encodeDate, writeJson, parseJson and
 * the decoding helpers. The last two format dates and times for people, naming locale and zone so
 * that the expected text does not depend on the machine. No state is shared between tests.
 */
#include "HarbinodePlatform/Values/Dates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace harbinode {
namespace {

TEST(Dates, IsoFormatOfKnownInstants) {
    // The rows include both ends of the writable range, the first second of year 1 and the last of
    // year 9999, and instants on either side of zero. The leap-day row is one second before March
    // 2024.
    const std::pair<Timestamp, const char*> table[] = {
        {0.0, "2001-01-01T00:00:00Z"},
        {819115200.0, "2026-12-16T12:00:00Z"},
        {730943999.0, "2024-02-29T23:59:59Z"},
        {-978307200.0, "1970-01-01T00:00:00Z"},
        {-1.0, "2000-12-31T23:59:59Z"},
        {-63113904000.0, "0001-01-01T00:00:00Z"},
        {252423993599.0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [t, text] : table) {
        EXPECT_EQ(formatISO8601(t), text) << t;
        // Exact equality of doubles is fair here because whole seconds of this size have no
        // rounding error. A refused text would give an empty optional, which never equals t.
        EXPECT_EQ(parseISO8601(text), t) << text;
    }
}

// Text holds whole seconds, so the writer takes the floor: 819115259.9 is 59.9 seconds past
// 12:00:00 and must give 12:00:59, where rounding would give 12:01:00. The floor has to come
// before the epoch shift, because doubles near 978307200 are about 1e-7 apart and -1e-12 would
// vanish in the addition.
TEST(Dates, IsoFormatTruncatesNeverRounds) {
    EXPECT_EQ(formatISO8601(819115259.9), "2026-12-16T12:00:59Z");
    EXPECT_EQ(formatISO8601(819115259.999999), "2026-12-16T12:00:59Z");
    EXPECT_EQ(formatISO8601(-0.5), "2000-12-31T23:59:59Z");  // the second that holds the instant
    // A tiny negative fraction must not be rounded up by the epoch shift.
    EXPECT_EQ(formatISO8601(-1e-12), "2000-12-31T23:59:59Z");
    // The smallest positive double is the counterpart of -1e-12: it stays in second zero, while
    // any negative value belongs to the second before.
    EXPECT_EQ(formatISO8601(std::nextafter(0.0, 1.0)), "2001-01-01T00:00:00Z");
}

TEST(Dates, IsoFormatStaysSaneOutsideFourDigitYears) {
    // 9.3e18 lies just past the int64 limit of about 9.22e18, so converting it to an integer
    // without a range check would be undefined behaviour. NaN needs its own care because every
    // ordered comparison with it is false.
    const double extremes[] = {1e300, -1e300, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::max(), 9.3e18, -9.3e18};
    for (double t : extremes) {
        const std::string text = formatISO8601(t);
        EXPECT_EQ(text.size(), 20u) << t;
        // Even for NaN the writer must produce something its own strict reader accepts. Which
        // instant NaN turns into is left open here.
        EXPECT_TRUE(parseISO8601(text).has_value()) << text;
    }
    // Values out of range are clamped to the nearest writable second, the same two ends as in the
    // table of known instants.
    EXPECT_EQ(formatISO8601(1e300), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatISO8601(-1e300), "0001-01-01T00:00:00Z");
}

TEST(Dates, IsoParsingIsStrict) {
    // Most rows break one rule of an otherwise good text. "+026-12-16T12:00:00Z" keeps the right
    // length of 20, so only a check that each year position is a digit catches it. 1900 had no
    // leap day because a century year needs to divide by 400, and second 60 is refused, so leap
    // seconds cannot be read.
    const char* refused[] = {
        "",
        "2026-12-16T12:00:00",
        "2026-12-16T12:00:00.000Z",
        "2026-12-16T12:00:00+00:00",
        "2026-12-16 12:00:00Z",
        "2026-12-16t12:00:00Z",
        "2026-12-16T12:00:00z",
        "2026-12-16T12:00:00Z\n",
        " 2026-12-16T12:00:00Z",
        "26-12-16T12:00:00Z",
        "2026-1-16T12:00:00Z",
        "+026-12-16T12:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z",
        "2026-12-00T00:00:00Z",
        "2026-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2026-12-16T24:00:00Z",
        "2026-12-16T12:60:00Z",
        "2026-12-16T12:00:60Z",
        "0000-01-01T00:00:00Z",
    };
    for (const char* text : refused) EXPECT_EQ(parseISO8601(text), std::nullopt) << text;
    // 2000 divides by 400, so this leap day is real, unlike the one in 1900 above.
    EXPECT_TRUE(parseISO8601("2000-02-29T00:00:00Z").has_value());
}

TEST(Dates, BothFormsRoundTripThroughJsonBytes) {
    // A half is exact in binary, so the number form can be compared without tolerance, while the
    // ISO form shows its loss of the fraction.
    const Timestamp t = 794000000.5;
    Json object = Json::object();
    object["n"] = encodeDate(t, DateForm::number);
    object["i"] = encodeDate(t, DateForm::iso8601);
    const std::string bytes = writeJson(object);
    EXPECT_EQ(bytes, R"({"n":794000000.5,"i":"2026-02-28T19:33:20Z"})");
    const Json back = parseJson(bytes);
    EXPECT_EQ(requireDate(back, "n", DateForm::number), t);
    EXPECT_EQ(requireDate(back, "i", DateForm::iso8601), 794000000.0);  // the fraction is dropped
    // A whole double is written without a decimal point, so the parser may hand it back as an
    // integer. The number form therefore has to accept integer JSON values too, which the next
    // line checks.
    EXPECT_EQ(writeJson(encodeDate(794000000.0, DateForm::number)), "794000000");
    EXPECT_EQ(decodeDate(parseJson("794000000"), DateForm::number), 794000000.0);

    // Every double written in the number form reads back to the same double.
    for (double value : {0.1, 787654321.987654, -123.456, 1e-7, 3.0e9 + 0.25}) {
        // The writer needs enough digits to tell each double from its neighbours; a fixed number
        // of decimals would lose 1e-7 or the tail of 787654321.987654.
        EXPECT_EQ(decodeDate(parseJson(writeJson(encodeDate(value, DateForm::number))), DateForm::number), value);
    }
}

// The caller's DateForm decides alone: a number is not accepted as ISO text, nor a string of
// digits as a number. There is no fallback from one form to the other.
TEST(Dates, WrongFormIsRefused) {
    EXPECT_THROW(decodeDate(Json("2026-12-16T12:00:00Z"), DateForm::number), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json("794000000"), DateForm::number), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json(794000000.0), DateForm::iso8601), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json(794000000), DateForm::iso8601), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json("2026-12-16T12:00:00.5Z"), DateForm::iso8601), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json(nullptr), DateForm::number), JsonDecodeError);
    EXPECT_THROW(decodeDate(Json(true), DateForm::number), JsonDecodeError);

    const Json object = parseJson(R"({"at":"yesterday","n":null})");
    try {
        requireDate(object, "at", DateForm::iso8601);
        // Reached only when requireDate returns normally, which would otherwise let the test pass
        // without checking the message.
        ADD_FAILURE();
    } catch (const JsonDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("\"at\""), std::string::npos) << e.what();
    }
    EXPECT_THROW(requireDate(object, "missing", DateForm::number), JsonDecodeError);
    // A null or missing member counts as absent, but a member that is present and malformed still
    // throws, as the last line of this test shows. Bad data is thus not mistaken for no data.
    EXPECT_EQ(optionalDate(object, "n", DateForm::number), std::nullopt);
    EXPECT_EQ(optionalDate(object, "missing", DateForm::iso8601), std::nullopt);
    EXPECT_THROW(optionalDate(object, "at", DateForm::iso8601), JsonDecodeError);
}

TEST(Dates, NowIsAfter2026) {
    // This reads the real clock, so the test fails on a machine whose clock is set before 2026.
    EXPECT_GT(nowTimestamp(), 788918400.0);  // 2026-01-01
    // 1970-01-01 to 2001-01-01 is 11323 days, and 11323 * 86400 = 978307200, so the two
    // conversions add and subtract that shift.
    EXPECT_EQ(unixSeconds(0.0), 978307200.0);
    EXPECT_EQ(timestampFromUnix(978307200.0), 0.0);
}

TEST(Dates, AbbreviatedDateInAGivenLocaleAndZone) {
    // 23:30 UTC is 08:30 the next day in Tokyo, nine hours ahead, so a formatter that ignored the
    // zone would show the wrong day. The dereference relies on the text being valid, since an
    // empty optional must not be dereferenced.
    const Timestamp t = *parseISO8601("2026-03-01T23:30:00Z");
    EXPECT_EQ(formatAbbreviatedDate(t, "en_US", "UTC"), "Mar 1, 2026");
    EXPECT_EQ(formatAbbreviatedDate(t, "en_US", "Asia/Tokyo"), "Mar 2, 2026");  // the date where the user is
    EXPECT_EQ(formatAbbreviatedDate(t, "de_DE", "UTC"), "01.03.2026");
    // Without arguments the result depends on the defaults, so only its presence can be checked.
    EXPECT_FALSE(formatAbbreviatedDate(t).empty());
}

TEST(Dates, ShortTimeInAGivenLocaleAndZone) {
    const Timestamp t = *parseISO8601("2026-03-01T23:30:00Z");
    // ICU writes en_US's "PM" after a narrow no-break space in newer data, a plain space in older.
    const std::string us = formatShortTime(t, "en_US", "UTC");
    // Both spellings are accepted so that the test does not depend on which ICU data is installed.
    EXPECT_TRUE(us == "11:30\u202FPM" || us == "11:30 PM") << us;
    EXPECT_EQ(formatShortTime(t, "de_DE", "UTC"), "23:30");
    EXPECT_EQ(formatShortTime(t, "de_DE", "Asia/Tokyo"), "08:30");  // the time where the user is
    EXPECT_FALSE(formatShortTime(t).empty());
}

}  // namespace
}  // namespace harbinode
