/*
 * Text handling for UTF-8 strings: repair, counting and cutting by grapheme, terminal width,
 * normalization, case, trimming, pattern matching, control characters, line splitting and decimal
 * integers. One strict decoder, decodeAt, underlies the repair and the functions that walk code
 * points, so they agree on where an ill-formed part begins and ends. Work that needs Unicode data
 * goes to ICU, either by code point property or through a UTF-16 copy that is turned back into
 * UTF-8. The grapheme functions share one walker and check or repair their input before using it.
 * The break iterator is kept per thread, while the pattern cache and the transliterator are shared
 * between threads behind mutexes.
 */
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace harbinode {

namespace {

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, or the length of the
// maximal ill-formed subpart (at least 1) with `ok` false.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& c, bool& ok) {
    // The caller must keep `i` below the size. `c` is meaningful only when `ok` is true: on
    // failure it may be unset or hold part of a value.
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    if (b0 < 0x80) {
        c = b0;
        ok = true;
        return 1;
    }
    std::size_t need;
    // These bounds apply to the second byte only, and four lead bytes narrow them. E0 and F0 raise
    // the lower bound to refuse overlong forms, ED lowers the upper one to refuse surrogates, and
    // F4 lowers it to stay within U+10FFFF. C0, C1 and F5 upward match no branch and fail as
    // single bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // The offending byte is not consumed: E2 82 41 returns 2, so the next call starts at 41
        // and still reads "A". A sequence cut off by the end of the text returns just the bytes
        // that were there.
        if (i + k >= s.size()) return k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return k;
        c = (c << 6) | (b & 0x3F);
    }
    ok = true;
    return need + 1;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        bool ok;
        i += decodeAt(s, i, c, ok);
        if (!ok) return false;
    }
    return true;
}

// The code point that ends just before `end`, if the bytes there are well formed.
std::optional<std::pair<char32_t, std::size_t>> lastCodePoint(std::string_view s, std::size_t begin, std::size_t end) {
    // Needs `end` greater than `begin`. It steps back over continuation bytes to a lead byte, four
    // bytes at most, and never before `begin`.
    std::size_t start = end;
    for (std::size_t back = 0; back < 4 && start > begin; ++back) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    char32_t c;
    bool ok;
    const std::size_t length = decodeAt(s, start, c, ok);
    // The sequence must end exactly at `end`. For "a" followed by a stray 80 the search lands on
    // "a", whose length of 1 falls short, so there is no code point to report.
    if (!ok || start + length != end) return std::nullopt;
    return std::make_pair(c, start);
}

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Boundaries of grapheme clusters as UTF-8 byte offsets, walking no further than `limit` clusters.
template <typename Visit>
void forEachGrapheme(std::string_view text, Visit visit) {
    // `visit` receives the end offset of each cluster, so the leading boundary 0 is not reported,
    // and it returns false to stop. If ICU cannot set up the walk, `visit` is not called at all.
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // Built once per thread and reused by each walk. A `visit` must therefore not start another
    // walk on the same thread, since that would replace the text under the iterator.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) return;
    // A UText over UTF-8 makes the iterator report byte offsets, so callers can slice `text` with
    // them directly.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        return;
    }
    iterator->setText(ut, status);
    if (U_SUCCESS(status)) {
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
            if (!visit(static_cast<std::size_t>(end))) break;
        }
    }
    // Detach the iterator from our text before the text goes away.
    UText* empty = utext_openUChars(nullptr, nullptr, 0, &status);
    iterator->setText(empty, status);
    utext_close(empty);
    utext_close(ut);
}

}  // namespace

// Each maximal ill-formed part becomes one U+FFFD: "a", E2 82, "z" turns into "a", one replacement
// character, "z". Well-formed input comes back unchanged.
std::string repairUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        bool ok;
        const std::size_t length = decodeAt(bytes, i, c, ok);
        if (ok) out.append(bytes.substr(i, length));
        else out += "\xEF\xBF\xBD";
        i += length;
    }
    return out;
}

std::size_t utf8ByteCount(std::string_view text) { return text.size(); }

std::size_t graphemeCount(std::string_view text) {
    // The repaired copy is valid, so this recursion goes one level deep at most.
    if (!isValidUtf8(text)) return graphemeCount(repairUtf8(text));
    std::size_t count = 0;
    forEachGrapheme(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

// Widths are added up per code point, not per grapheme cluster. An "e" followed by U+0301 gives 1
// + 0 = 1. A line break counts as a control character of no width and does not restart the count.
std::size_t terminalColumns(std::string_view text) {
    constexpr std::size_t tabStop = 8;
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        // ASCII, most of what a terminal shows, without asking ICU: printable takes one cell, control none.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++columns;
            ++i;
            continue;
        }
        char32_t c;
        bool ok;
        i += decodeAt(text, i, c, ok);
        // An ill-formed part is measured as the one replacement character that repairUtf8 would
        // put in its place.
        if (!ok) c = U'\uFFFD';
        if (c == U'\t') {
            // Advances to the next multiple of 8: from column 3 it adds 5, and from column 8 a
            // full 8.
            columns += tabStop - columns % tabStop;
            continue;
        }
        const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
        if (category == U_CONTROL_CHAR || category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
            category == U_FORMAT_CHAR) {
            continue;
        }
        const int eastAsian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
        columns += (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) ? 2 : 1;
    }
    return columns;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    if (!isValidUtf8(text)) return graphemePrefix(repairUtf8(text), count);
    // Zero needs its own exit: `seen` is already 1 at the first boundary, so it would never match
    // and the whole text would come back.
    if (count == 0) return {};
    // `end` starts at the full size, so a text with fewer than `count` clusters is returned whole.
    std::size_t seen = 0, end = text.size();
    forEachGrapheme(text, [&](std::size_t boundary) {
        if (++seen == count) {
            end = boundary;
            return false;
        }
        return true;
    });
    return std::string(text.substr(0, end));
}

// The pieces are copies rather than views because they may be cut from a repaired temporary that
// ends with the call.
std::vector<std::string> graphemes(std::string_view text) {
    if (!isValidUtf8(text)) return graphemes(repairUtf8(text));
    std::vector<std::string> characters;
    std::size_t start = 0;
    forEachGrapheme(text, [&](std::size_t boundary) {
        characters.emplace_back(text.substr(start, boundary - start));
        start = boundary;
        return true;
    });
    return characters;
}

// Absent only for empty text; an ill-formed start gives U+FFFD.
std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char32_t c;
    bool ok;
    decodeAt(text, 0, c, ok);
    return ok ? c : U'\uFFFD';
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Accepts any Unicode numeric type, so "²" and "½" count as well as the decimal digits of every
// script.
bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return repairUtf8(text);
    const icu::UnicodeString source = toUnicode(text);
    // A failed check falls through to the full normalization instead of ending the call.
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return toUtf8(source);
    // ICU functions do nothing when handed a failed status, so it has to be cleared before the
    // next call.
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return toUtf8(source);
    return toUtf8(result);
}

// Identical bytes skip normalization. Otherwise a precomposed "é" equals "e" plus U+0301.
// Ill-formed bytes become U+FFFD on the way through ICU, so FF and FE compare equal here.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

// UTF-8 byte order is code point order, and std::string compares bytes unsigned.
bool canonicalLess(std::string_view a, std::string_view b) { return nfc(a) < nfc(b); }

bool isWhitespaceOrNewline(char32_t c) {
    // The Unicode White_Space property: Zs, line and paragraph separators, U+0009..U+000D, U+0085.
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string trimSpacesAndTabs(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        bool ok;
        const std::size_t length = decodeAt(text, begin, c, ok);
        // An ill-formed byte stops the trimming at either end and stays in the result.
        if (!ok || !isWhitespaceOrNewline(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    // Bounding the backward search by `begin` satisfies lastCodePoint's precondition. A text of
    // nothing but white space has `begin` at its end already, so the loop is skipped and the
    // result is empty.
    while (end > begin) {
        auto last = lastCodePoint(text, begin, end);
        if (!last || !isWhitespaceOrNewline(last->first)) break;
        end = last->second;
    }
    return std::string(text.substr(begin, end - begin));
}

bool matchesWholePattern(std::string_view text, std::string_view pattern) {
    // A text ending in a line break never passes, whatever "$" might allow.
    if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) return false;
    // Conversion to UTF-16 would turn bad bytes into U+FFFD, which a pattern might accept, so such
    // text is refused first.
    if (!isValidUtf8(text)) return false;

    // Compiled patterns are immutable and shared; each call makes its own matcher.
    static std::mutex mutex;
    // The transparent comparator lets `find` take the string_view without building a std::string.
    static std::map<std::string, std::shared_ptr<const icu::RegexPattern>, std::less<>> cache;
    std::shared_ptr<const icu::RegexPattern> compiled;
    {
        // The lock also covers compiling, so two threads asking for the same new pattern do not
        // both compile it.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(pattern);
        if (it != cache.end()) {
            compiled = it->second;
        } else {
            UParseError parseError{};
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexPattern> made(
                icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
            // A pattern that does not compile matches nothing. It is not cached, so each call with
            // it tries again.
            if (U_FAILURE(status) || !made) return false;
            compiled = std::shared_ptr<const icu::RegexPattern>(made.release());
            // Once 256 patterns are held, further ones still work but are compiled on every call.
            if (cache.size() < 256) cache.emplace(std::string(pattern), compiled);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string instead of copying it, so `input` must stay alive until
    // the matching is done.
    const icu::UnicodeString input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    // `matches` must consume the whole input, so a pattern needs no anchors of its own.
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString unicode = toUnicode(repairUtf8(text));
    // The root locale keeps the result independent of the machine's settings; Turkish rules for
    // dotted and dotless i, for one, do not apply.
    unicode.toLower(icu::Locale::getRoot());
    return toUtf8(unicode);
}

// The result can be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view text) {
    icu::UnicodeString unicode = toUnicode(repairUtf8(text));
    unicode.toUpper(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::string asciiTransliterated(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return std::string(text);
    // Made once: building a compound transliterator parses its rules, and using one is not thread-safe.
    static std::mutex mutex;
    // The language makes this initialization run once even when threads race, so the mutex guards
    // only later use. A failed creation leaves a null pointer for good, and non-ASCII calls then
    // return the repaired text.
    static std::unique_ptr<icu::Transliterator> folding = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    const std::string repaired = repairUtf8(text);
    if (!folding) return repaired;
    icu::UnicodeString unicode = toUnicode(repaired);
    {
        std::lock_guard lock(mutex);
        folding->transliterate(unicode);
    }
    // Characters with no Latin or ASCII counterpart, such as emoji, pass through, so the result is
    // not certain to be ASCII.
    return toUtf8(unicode);
}

// Yields one U+FFFD per ill-formed part, the same scalars as decoding the output of repairUtf8.
std::u32string unicodeScalars(std::string_view text) {
    std::u32string scalars;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        bool ok;
        i += decodeAt(text, i, c, ok);
        scalars.push_back(ok ? c : U'\uFFFD');
    }
    return scalars;
}

bool isLettersNumbersOr(std::string_view text, std::string_view extra) {
    if (!isValidUtf8(text)) return false;
    // Empty text passes: nothing is visited, and `start` and the size are both 0.
    bool passes = true;
    std::size_t start = 0;
    forEachGrapheme(text, [&](std::size_t end) {
        const std::string_view cluster = text.substr(start, end - start);
        start = end;
        char32_t first;
        bool ok;
        // Only the first code point of a cluster is judged; combining marks after it go along, so
        // "e" plus U+0301 passes as a letter.
        decodeAt(cluster, 0, first, ok);
        const auto c = static_cast<UChar32>(first);
        const bool letter = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
        const bool number = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        // Listed characters must be a cluster of a single byte, so only ASCII in `extra` can
        // match, and "-" with a combining mark does not count as "-".
        const bool listed = cluster.size() == 1 && extra.find(cluster[0]) != std::string_view::npos;
        passes = ok && (letter || number || listed);
        return passes;
    });
    // The walk stops early only on a failure; a text it could not walk fails as well.
    return passes && start == text.size();
}

namespace {

// The bidirectional format characters reorder what follows them on screen, so a name can be made to read
// as another: they count as control characters too.
bool isBidiFormatCodePoint(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Covers C0 with tab and line feed, DEL, C1, and the line and paragraph separators. The largest
// value accepted is U+2069, which is why four hex digits are enough in visibleControlCharacters.
bool isControlCodePoint(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidiFormatCodePoint(c);
}

// Calls `character` with each well-formed code point and `stray` with each byte of an ill-formed part;
// stops when one of them returns false.
template <typename Character, typename Stray>
void forEachCodePoint(std::string_view text, Character character, Stray stray) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        bool ok = false;
        const std::size_t length = decodeAt(text, i, c, ok);
        if (ok) {
            if (!character(c, text.substr(i, length))) return;
        } else {
            // A part such as E2 82 leads to two `stray` calls, one per byte, so that each can be
            // judged or shown by itself.
            for (std::size_t k = 0; k < length; ++k) {
                if (!stray(static_cast<unsigned char>(text[i + k]))) return;
            }
        }
        i += length;
    }
}

// Writes the low `digits` hex digits, highest first and padded with zeros: 0x0A with 2 digits
// gives "0a". Higher bits are dropped.
void appendHex(std::string& out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
    bool found = false;
    // Each callback stores its verdict in `found` and returns the opposite, so the walk ends at
    // the first hit with `found` still true. Stray bytes 80 to 9F count because they are the C1
    // controls in 8-bit encodings.
    forEachCodePoint(
        text, [&](char32_t c, std::string_view) { return !(found = isControlCodePoint(c)); },
        [&](unsigned char byte) { return !(found = byte >= 0x80 && byte <= 0x9F); });
    return found;
}

std::string visibleControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(
        text,
        [&](char32_t c, std::string_view bytes) {
            if (!isControlCodePoint(c)) {
                out += bytes;
            } else if (c < 0x80) {
                out += "\\x";
                appendHex(out, static_cast<unsigned>(c), 2);
            } else {
                out += "\\u";
                appendHex(out, static_cast<unsigned>(c), 4);
            }
            return true;
        },
        [&](unsigned char byte) {
            out += "\\x";
            appendHex(out, byte, 2);
            return true;
        });
    return out;
}

// Returns views into `text`, which must outlive them. Besides the ASCII breaks it knows U+0085 (C2
// 85), U+2028 and U+2029 (E2 80 A8 and A9). Lines holding only spaces are kept.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            breakLength = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        // CR LF splits into a line and an empty one, which is dropped: one break, as the rule says.
        if (i > start) lines.push_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // The last line may have no break after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

DecimalInteger DecimalInteger::read(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {};
    // All characters are checked before any arithmetic, so a long run of digits with a letter at
    // its end is reported as malformed input, not as out of range. Only one sign is removed, so
    // "+-5" fails here.
    for (const char c : text) {
        if (c < '0' || c > '9') return {};
    }
    // Accumulated as a negative number, so the most negative value fits too.
    constexpr std::int64_t kMinimum = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Tests whether value * 10 - digit would pass the minimum, without computing it. With
        // value at -922337203685477580, digit 8 gives a limit of -922337203685477580 and fits
        // exactly, while digit 9 gives -922337203685477579 and is refused.
        if (value < (kMinimum + digit) / 10) return {Status::outOfRange, 0};
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" without a minus sign arrives here as the minimum, which has no
        // positive counterpart, so negating it would overflow.
        if (value == kMinimum) return {Status::outOfRange, 0};
        value = -value;
    }
    return {Status::value, value};
}

// Malformed and out-of-range text both come back as absent; callers that need to tell them apart
// use DecimalInteger::read.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    const DecimalInteger read = DecimalInteger::read(text);
    if (read.status != DecimalInteger::Status::value) return std::nullopt;
    return read.value;
}

}  // namespace harbinode
