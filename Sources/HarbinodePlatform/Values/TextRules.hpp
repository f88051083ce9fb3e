#pragma once
// Unicode text rules over ICU, and the one rule for lines and for decimal integers in text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// Invalid UTF-8 sequences become U+FFFD; call where outside bytes enter (tmux output, files, arguments).
std::string repairUtf8(std::string_view bytes);

std::size_t utf8ByteCount(std::string_view text);  // = size(), named for clarity where limits say bytes
std::size_t graphemeCount(std::string_view text);  // user-perceived characters
std::string graphemePrefix(std::string_view text, std::size_t count);
// The user-perceived characters in order.
std::vector<std::string> graphemes(std::string_view text);
// The terminal cells one line of text takes, as a terminal lays it out: a tab runs to the next multiple of 8,
// East Asian wide and fullwidth characters take two cells, combining marks, format and control characters
// none, everything else one. Ill-formed bytes count as U+FFFD.
std::size_t terminalColumns(std::string_view text);
// The first Unicode scalar; absent for an empty text.
std::optional<char32_t> firstScalar(std::string_view text);

// Unicode properties of one scalar: Alphabetic, and having a numeric type.
bool isAlphabetic(char32_t c);
bool isNumeric(char32_t c);

// Equality under canonical equivalence (NFC of both sides compared).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Order by the code points of the NFC form.
bool canonicalLess(std::string_view a, std::string_view b);
std::string nfc(std::string_view text);

// The lines of a text, split at every line break (LF, VT, FF, CR, NEL U+0085, LS U+2028, PS U+2029; CR LF is one
// break), with the empty ones dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// A decimal integer as every part of the system reads one from text: an optional "+" or "-", then one or more
// ASCII digits, nothing else (no blank, no second sign, no other digits). "-0" is zero.
struct DecimalInteger {
    enum class Status { value, notInteger, outOfRange };  // outOfRange: well formed, but not a 64-bit integer
    Status status = Status::notInteger;
    std::int64_t value = 0;  // only with Status::value

    static DecimalInteger read(std::string_view text);
};
// The value; absent for a text that is not an integer or does not fit in 64 signed bits.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// Trims Unicode white space and line breaks at both ends (U+0085, U+2028, U+2029 included).
std::string trimWhitespaceAndNewlines(std::string_view text);
bool isWhitespaceOrNewline(char32_t c);
// Trims ASCII spaces and tabs only.
std::string trimSpacesAndTabs(std::string_view text);
// Every byte below 0x80.
bool isAscii(std::string_view text);

// The whole text must match (ECMAScript pattern, ASCII ranges); a trailing line break fails.
bool matchesWholePattern(std::string_view text, std::string_view pattern);

// Full Unicode lower-casing, independent of the locale ("É" gives "é", "ß" stays).
std::string lowercased(std::string_view text);
// Full Unicode upper-casing, independent of the locale: one character may become several ("ß" gives "SS",
// "ﬀ" gives "FF"), and "i" gives "I" in every locale.
std::string uppercased(std::string_view text);

// The text in ASCII as far as ICU's "Any-Latin; Latin-ASCII" transliteration takes it ("Zoë's Café" gives
// "Zoe's Cafe", Cyrillic and Greek are romanised); what it cannot fold stays as it was. Ill-formed UTF-8 is
// repaired first. The whole text unchanged when the transliterator is unavailable.
std::string asciiTransliterated(std::string_view text);

// The code points of the text; an ill-formed sequence counts as one U+FFFD.
std::u32string unicodeScalars(std::string_view text);

// True when every user-perceived character is a letter or a number in any script (judged by its
// first code point, so "a" with a combining mark is one letter), or is exactly one of the ASCII
// characters in `extra`. Ill-formed UTF-8 fails; the empty text passes.
bool isLettersNumbersOr(std::string_view text, std::string_view extra);

// True when the text holds U+0000..U+001F, U+007F, U+0080..U+009F (tab included), the line and
// paragraph separators U+2028 and U+2029, or a bidirectional format character (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069). A byte 0x80..0x9F outside a well-formed UTF-8 sequence counts too: a
// terminal that reads bytes as Latin-1 takes it for a C1 control.
bool containsControlCharacter(std::string_view text);

// The text with every character of containsControlCharacter, and every byte that is not well-formed
// UTF-8, written visibly: "\x1b" for a byte or a C0 control and DEL, "\u0085", "\u2028", "\u202e" for the others.
// For printing texts that come from another machine onto a terminal.
std::string visibleControlCharacters(std::string_view text);

}  // namespace harbinode
