/*
 * Checks the text rules: UTF-8 repair, grapheme clusters, canonical comparison, trimming,
 * whole-text patterns, control characters, case mapping, terminal width, line splitting and
 * decimal integers. The tests are mostly tables of input and expected result, with a few sample
 * strings shared by several of them. Ill-formed UTF-8 runs through many of the tables, since some
 * functions repair it first, some keep it and others refuse or escape it. Characters are largely
 * written as byte or code point escapes, which makes the exact input visible.
 */
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace harbinode {
namespace {

// The same visible letter in two encodings: one scalar in two bytes, and two scalars in three
// bytes.
const std::string kPrecomposedE = "\xC3\xA9";  // U+00E9
const std::string kDecomposedE = "e\xCC\x81";  // e + U+0301
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
// Five scalars in 18 bytes that form a single cluster: three emoji held together by two zero-width
// joiners.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence

TEST(RepairUtf8, ReplacesEachMaximalInvalidSubpart) {
    // A run of bytes gets one replacement only while it could still begin a valid sequence. E2 82
    // could, so it gives one; C0 never can, and ED may not be followed by A0 nor F4 by 90, so in
    // those rows each byte is replaced on its own. A NUL is valid and stays.
    const std::pair<std::string, std::string> table[] = {
        {"plain", "plain"},
        {"caf" + kPrecomposedE, "caf" + kPrecomposedE},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                              // truncated at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                  // one replacement for the truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [input, expected] : table) EXPECT_EQ(repairUtf8(input), expected);
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
    // Regional indicators pair up from the left, so four of them make two flags. A carriage return
    // with its line feed is one cluster.
    const std::pair<std::string, std::size_t> table[] = {
        {"", 0},
        {"abc", 3},
        {kDecomposedE, 1},
        {kPrecomposedE, 1},
        {kFlag, 1},
        {kFlag + kFlag, 2},
        {kFamily, 1},
        {"\r\n", 1},
        {"a" + kDecomposedE + kFlag + "z", 4},
        {"\xFF\xFE", 2},  // repaired first: two replacement characters
    };
    for (const auto& [text, count] : table) EXPECT_EQ(graphemeCount(text), count) << text;
    // Two indicators of four bytes each, so 8 bytes for a cluster count of 1: limits in bytes and
    // in characters are not interchangeable.
    EXPECT_EQ(utf8ByteCount(kFlag), 8u);
}

TEST(Graphemes, PrefixNeverSplitsACluster) {
    const std::string text = "a" + kDecomposedE + kFlag + "z";
    // The number counts clusters, not bytes: a prefix of 2 is "a" and the accented e, four bytes
    // in all. A number beyond the end returns the whole text.
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemePrefix(text, 1), "a");
    EXPECT_EQ(graphemePrefix(text, 2), "a" + kDecomposedE);
    EXPECT_EQ(graphemePrefix(text, 3), "a" + kDecomposedE + kFlag);
    EXPECT_EQ(graphemePrefix(text, 4), text);
    EXPECT_EQ(graphemePrefix(text, 100), text);
    EXPECT_EQ(graphemePrefix("", 3), "");
}

TEST(Graphemes, WorkFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the vector never reallocates and each thread writes only
    // its own element.
    std::vector<std::size_t> counts(8);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is captured by reference and outlives them thanks to the join.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) counts[i] += graphemeCount(kFlag + kDecomposedE);
        });
    }
    for (auto& t : threads) t.join();
    // 200 rounds of two clusters each make 400. State shared between calls without protection
    // could upset the totals.
    for (auto c : counts) EXPECT_EQ(c, 400u);
}

TEST(Canonical, EqualityAndOrderFollowNfc) {
    EXPECT_TRUE(canonicallyEqual(kPrecomposedE, kDecomposedE));
    EXPECT_TRUE(canonicallyEqual("caf" + kPrecomposedE, "caf" + kDecomposedE));
    EXPECT_FALSE(canonicallyEqual("cafe", "caf" + kPrecomposedE));
    // NFC composes e and U+0301 into the single U+00E9, so it can shorten the text.
    EXPECT_EQ(nfc(kDecomposedE), kPrecomposedE);
    EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");  // ANGSTROM SIGN -> A WITH RING
    // Neither is less than the other, so the order treats the two spellings as equal, just as
    // canonicallyEqual does. An ordered container would otherwise hold both.
    EXPECT_FALSE(canonicalLess(kPrecomposedE, kDecomposedE));
    EXPECT_FALSE(canonicalLess(kDecomposedE, kPrecomposedE));
    // Code point order of the NFC form: "f" (U+0066) < "é" (U+00E9) < U+FF21 < U+1F600.
    EXPECT_TRUE(canonicalLess("f", kDecomposedE));
    EXPECT_TRUE(canonicalLess(kDecomposedE, "\xEF\xBC\xA1"));
    // Code point order differs from UTF-16 order here: U+1F600 starts with the surrogate D83D,
    // which would sort before FF21.
    EXPECT_TRUE(canonicalLess("\xEF\xBC\xA1", "\xF0\x9F\x98\x80"));
    // No case folding or dictionary order: B is 0x42 and a is 0x61.
    EXPECT_TRUE(canonicalLess("B", "a"));
    EXPECT_TRUE(canonicalLess("", "a"));
    EXPECT_FALSE(canonicalLess("a", "a"));
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    // Only the two ends are trimmed, and white space inside stays. Unlike the grapheme functions,
    // trimming does not repair the text, so the bad byte comes back as it was.
    const std::pair<std::string, std::string> table[] = {
        {"  a b \t", "a b"},
        {"\n\r\v\fx\n", "x"},
        {"\xC2\x85" "x\xC2\x85", "x"},                   // U+0085
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},               // U+2028, U+2029
        {"\xC2\xA0x\xE3\x80\x80", "x"},                   // U+00A0, U+3000
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},               // U+200B is not white space
        {" \xFF ", "\xFF"},                               // invalid bytes are kept
        {"   ", ""},
        {"", ""},
        {"a \xC2\x85 b", "a \xC2\x85 b"},
    };
    for (const auto& [input, expected] : table) EXPECT_EQ(trimWhitespaceAndNewlines(input), expected) << input;
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\x85', U'\u2028', U'\u2029', U'\u00A0', U'\u2003'})
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << static_cast<unsigned>(c);
    // U+200B and U+FEFF have no visible width, yet they lack the Unicode White_Space property, so
    // trimming leaves them in place.
    for (char32_t c : {U'a', U'\u200B', U'\0', U'\uFEFF'}) EXPECT_FALSE(isWhitespaceOrNewline(c));
}

TEST(Patterns, MatchWholeTextOnly) {
    struct Case {
        std::string text;
        const char* pattern;
        bool matches;
    };
    // In several regex engines $ also matches before a final line break, so "main\n" could slip
    // through as a name; the rows with trailing breaks rule that out. {0,80} after one leading
    // character allows 81 in all, so 82 fails. The last row is a broken pattern, which answers
    // false instead of throwing.
    const Case table[] = {
        {"main_1.x-y", "^[A-Za-z0-9_.-]+$", true},
        {"main\n", "^[A-Za-z0-9_.-]+$", false},
        {"main\r", "^[A-Za-z0-9_.-]+$", false},
        {"main\r\n", "^[A-Za-z0-9_.-]+$", false},
        {"ma in", "^[A-Za-z0-9_.-]+$", false},
        {"", "^[A-Za-z0-9_.-]+$", false},
        {"caf" + kPrecomposedE, "^[A-Za-z0-9_.-]+$", false},
        {"\xEF\xBC\xA1", "^[A-Z]+$", false},  // fullwidth A is not in an ASCII range
        {"codex", "^[a-z][a-z0-9.-]+$", true},
        {"c", "^[a-z][a-z0-9.-]+$", false},
        {"abc", "[a-z]", false},                // unanchored pattern still has to cover the whole text
        {"a\nb", "^[a-z]\n[a-z]$", true},
        {"text\n", "^[\\s\\S]*$", false},      // a trailing line break fails whatever the pattern
        {"W1", "^[A-Za-z0-9][A-Za-z0-9_.-]{0,80}$", true},
        {std::string(82, 'w'), "^[A-Za-z0-9][A-Za-z0-9_.-]{0,80}$", false},
        {"/Users/al/.harbinode/snapshots/p-0123456789abcdef0123456789abcdef01234567",
         "^/Users/[A-Za-z0-9._-]{1,64}/\\.harbinode/snapshots/[A-Za-z0-9_.-]{1,80}-[0-9a-f]{40}$", true},
        {"/Users/al/xharbinode/snapshots/p-0123456789abcdef0123456789abcdef01234567",
         "^/Users/[A-Za-z0-9._-]{1,64}/\\.harbinode/snapshots/[A-Za-z0-9_.-]{1,80}-[0-9a-f]{40}$", false},
        {"abc", "[unclosed", false},
    };
    for (const auto& c : table) EXPECT_EQ(matchesWholePattern(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

TEST(Patterns, LongTextDoesNotExhaustTheStack) {
    // A matcher that recurses for each character would overflow the stack at two million. This
    // line also proves that long text is really matched, since a matcher that gave up could still
    // answer false on the next one.
    EXPECT_TRUE(matchesWholePattern(std::string(2'000'000, 'a'), "^[a-z][a-z0-9.-]+$"));
    EXPECT_FALSE(matchesWholePattern(std::string(2'000'000, 'a') + "!", "^[a-z][a-z0-9.-]+$"));
}

TEST(ControlCharacters, DetectsC0DeleteC1AndTheUnicodeSeparators) {
    EXPECT_FALSE(containsControlCharacter("plain text " + kPrecomposedE));
    EXPECT_TRUE(containsControlCharacter("tab\there"));
    // The length of 4 keeps the NUL in the string; without it the text would be just "nul".
    EXPECT_TRUE(containsControlCharacter(std::string("nul\0", 4)));
    EXPECT_TRUE(containsControlCharacter("esc\x1b"));
    EXPECT_TRUE(containsControlCharacter("del\x7f"));
    EXPECT_TRUE(containsControlCharacter("\x1f"));
    EXPECT_FALSE(containsControlCharacter(""));
    struct Case {
        const char* name;
        std::string text;
        bool control;
    };
    // Well-formed text is judged by code point, not by byte: U+0100 is C4 80, and its second byte
    // lies in the C1 range without being a control. Bytes outside any valid sequence are judged
    // singly, so a lone 0x9B counts, as a terminal in eight-bit mode may act on it.
    const Case cases[] = {
        {"U+0080, first C1", "a\u0080b", true},
        {"U+0085, next line", "a\u0085b", true},
        {"U+009B, single-byte CSI", "a\u009b[2J", true},
        {"U+009F, last C1", "a\u009f", true},
        {"U+2028, line separator", "a\u2028b", true},
        {"U+2029, paragraph separator", "a\u2029b", true},
        {"U+00A0, after the C1 block", "a\u00a0b", false},
        {"U+2027, before the separators", "a\u2027b", false},
        {"U+202A, after the separators: a bidirectional embedding", "a\u202ab", true},
        {"U+202F, after the embeddings and overrides", "a\u202fb", false},
        {"U+0120, same low byte as C1 in another sequence", "\u0120\u0100", false},
        {"a lone 0x9B byte", "a\x9b[2J", true},
        {"0x85 after a cut sequence", "\xE2\x85", true},
        {"a lone byte above the C1 range", "a\xFF" "b", false},
        {"emoji", "\U0001F468\u200D\U0001F469", false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsControlCharacter(c.text), c.control) << c.name;

    // The bidirectional format characters reorder a line on screen; their neighbours are ordinary.
    for (const char* c : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066",
                          "\u2067", "\u2068", "\u2069"}) {
        // The character is put inside ordinary text, and the failure message shows it escaped, so
        // the message itself is not reordered on screen.
        EXPECT_TRUE(containsControlCharacter(std::string("Mac ") + c + " Studio")) << visibleControlCharacters(c);
    }
    // These sit right next to the ranges above, such as U+2065 before U+2066 and U+206A after
    // U+2069, so a range one too wide fails here.
    for (const char* c : {"\u061B", "\u061D", "\u200D", "\u2010", "\u2065", "\u206A", "\u202F"}) {
        EXPECT_FALSE(containsControlCharacter(std::string("Mac ") + c + " Studio")) << c;
    }
}

TEST(ControlCharacters, MadeVisibleForTheTerminal) {
    struct Case {
        std::string text;
        std::string visible;
    };
    const Case cases[] = {
        {"plain " + kPrecomposedE + " \\x1b stays", "plain " + kPrecomposedE + " \\x1b stays"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"a\tb\rc\nd", "a\\x09b\\x0dc\\x0ad"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7f"},
        {"\u009b2J \u0085", "\\u009b2J \\u0085"},
        {"a\u2028b\u2029", "a\\u2028b\\u2029"},
        {"cut \xE2\x80 and \xFF", "cut \\xe2\\x80 and \\xff"},
        {"Mac \u202Eoiduts", "Mac \\u202eoiduts"},
        {"\u061C\u200E\u200F\u202A\u202D\u2066\u2069", "\\u061c\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069"},
        {"\u202F and \u200D stay", "\u202F and \u200D stay"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string visible = visibleControlCharacters(c.text);
        EXPECT_EQ(visible, c.visible);
        // The escapes are plain ASCII, so the output must pass the detector that the input may
        // have failed.
        EXPECT_FALSE(containsControlCharacter(visible)) << visible;
    }
}

TEST(LettersAndNumbers, JudgesEachUserPerceivedCharacter) {
    // The verdict is given for each whole cluster. An accent is accepted on a letter, but it turns
    // an allowed dot into something else, and without a base it fails. Empty text passes because
    // nothing in it is refused, so callers that need a name must check for emptiness themselves.
    const std::pair<std::string, bool> table[] = {
        {"", true},
        {"1.2.3-beta_4", true},
        {"caf" + kPrecomposedE, true},
        {"caf" + kDecomposedE, true},            // e with a combining accent is one letter
        {"a\xCC\x83", true},                     // a + combining tilde
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},      // CJK ideographs
        {"\xD9\xA3", true},                      // Arabic-Indic digit three
        {"\xC2\xBD", true},                      // vulgar fraction one half: a number
        {"\xE2\x85\xA7", true},                  // Roman numeral eight
        {"\xCC\x81" "a", false},                 // a lone combining mark leads
        {".\xCC\x81", false},                    // a dot with a mark is not the dot
        {"1 2", false},
        {"a/b", false},
        {"a+b", false},
        {"a\tb", false},
        {kFlag, false},
        {"a\xFF", false},                        // ill-formed UTF-8
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(isLettersNumbersOr(text, ".-_"), expected) << text;
    // The allowed punctuation is just what the second argument lists; the dot has no special
    // standing.
    EXPECT_FALSE(isLettersNumbersOr("a.b", "-_"));
    EXPECT_TRUE(isLettersNumbersOr("a-b_c", "-_"));
}

TEST(Lowercasing, FollowsUnicodeWithoutALocale) {
    EXPECT_EQ(lowercased("GitHub.COM"), "github.com");
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(lowercased("I"), "i");                                   // no Turkish dotless i
    EXPECT_EQ(lowercased(""), "");
}

TEST(Graphemes, SplitIntoUserPerceivedCharacters) {
    EXPECT_EQ(graphemes("a" + kDecomposedE + kFlag + "\r\n" + kFamily + "z"),
              (std::vector<std::string>{"a", kDecomposedE, kFlag, "\r\n", kFamily, "z"}));
    EXPECT_TRUE(graphemes("").empty());
    // The clusters are cut from the repaired text, so joining them does not always give back the
    // original bytes.
    EXPECT_EQ(graphemes("a\xFF"), (std::vector<std::string>{"a", "\xEF\xBF\xBD"}));
    // Only the first code point is returned, so the accent, or the rest of the family emoji, is
    // left out.
    EXPECT_EQ(firstScalar(kDecomposedE), U'e');
    EXPECT_EQ(firstScalar(kFamily), U'\U0001F468');
    EXPECT_EQ(firstScalar(""), std::nullopt);
}

TEST(UnicodeProperties, LettersNumbersAndLowerCase) {
    for (char32_t c : {U'a', U'Z', U'\u00E9', U'\u0416', U'\u4E2D'}) EXPECT_TRUE(isAlphabetic(c)) << int(c);
    // Numeric is wider than the digits 0 to 9: it takes in a fraction, an Arabic-Indic digit and a
    // Roman numeral, so such a character cannot simply be converted by subtracting '0'.
    for (char32_t c : {U'7', U'\u00BD', U'\u0663', U'\u2163'}) EXPECT_TRUE(isNumeric(c)) << int(c);
    for (char32_t c : {U'-', U' ', U'\'', U'?', U'\U0001F44D', U'_'}) {
        EXPECT_FALSE(isAlphabetic(c)) << int(c);
        EXPECT_FALSE(isNumeric(c)) << int(c);
    }
    EXPECT_EQ(lowercased("Mac-B's STATUS"), "mac-b's status");
    EXPECT_EQ(lowercased("\xC3\x89" "COLE \xD0\x96"), "\xC3\xA9" "cole \xD0\xB6");  // ÉCOLE Ж
    // One capital becomes i with a combining dot, two scalars, so lowercasing can lengthen text:
    // here from two bytes to three.
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // dotted capital I, no Turkish rules
}

TEST(Transliteration, FoldsToAsciiWhereALatinFormExists) {
    // The result is not certain to be ASCII: the snowman and the replacement character have no
    // Latin form and stay. The Cyrillic U+0448 ends as a single s, so "Masa" and not "Masha".
    const struct {
        std::string text;
        std::string folded;
    } cases[] = {
        {"plain ASCII stays", "plain ASCII stays"},
        {"Zo\u00EB's Caf\u00E9", "Zoe's Cafe"},
        {"Stra\u00DFe \u00C6", "Strasse AE"},
        {"\u041C\u0430\u0448\u0430", "Masa"},
        {"snow \u2603", "snow \u2603"},  // nothing to fold it to: kept
        {"bad \xFF byte", "bad \uFFFD byte"},  // repaired first
    };
    for (const auto& row : cases) EXPECT_EQ(asciiTransliterated(row.text), row.folded) << row.text;
}

TEST(Uppercasing, FullMappingWithoutALocale) {
    EXPECT_EQ(uppercased("k7p2-qx9m"), "K7P2-QX9M");
    EXPECT_EQ(uppercased("i"), "I");                                   // no Turkish dotted capital I
    EXPECT_EQ(uppercased("\xC5\xBF"), "S");                            // long s
    // Uppercasing may change the number of characters, as here and with the sharp s below, so
    // positions in the old text do not carry over to the new one.
    EXPECT_EQ(uppercased("\xEF\xAC\x80"), "FF");                       // "ff" ligature: one becomes two
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(uppercased("\xC3\xA9"), "\xC3\x89");
}

TEST(UnicodeScalars, DecodesAndMarksIllFormedBytes) {
    // Three scalars from one, two and three bytes, so an index into the result is not a byte
    // offset.
    EXPECT_EQ(unicodeScalars("a\xC3\xA9\xE2\x80\xA8"), (std::u32string{U'a', U'\u00E9', U'\u2028'}));
    // A bad byte becomes U+FFFD, just like a genuine U+FFFD in the text, so the result alone
    // cannot tell the two apart.
    EXPECT_EQ(unicodeScalars("a\xFF" "b"), (std::u32string{U'a', U'\uFFFD', U'b'}));
    EXPECT_EQ(unicodeScalars(""), std::u32string());
}

TEST(TerminalColumns, CellsAsATerminalLaysOutOneLine) {
    // Tab stops lie at multiples of 8. "ab\tc" goes from column 2 to 8, and c makes it 9; with
    // eight characters before it, the tab goes from 8 to 16, and x makes it 17.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"Executed 2 tests", 16},
        {"\t Executed", 17},                  // the tab runs to column 8
        {"ab\tc", 9},
        {"12345678\tx", 17},                 // a tab at a stop runs to the next one
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4},       // two wide ideographs
        {kDecomposedE, 1},                   // the combining mark takes no cell
        {"\xE2\x97\x87 Test run started.", 19}, // U+25C7, as Swift Testing writes it
        {"a\xE2\x80\x8B" "b", 2},             // a zero-width space
        {"a\xFF", 2},                          // ill-formed: one replacement character
    };
    // Columns differ from both bytes and clusters: two ideographs are six bytes and two clusters,
    // but four cells.
    for (const auto& [text, columns] : cases) EXPECT_EQ(terminalColumns(text), columns) << text;
}

TEST(Lines, SplitAtEveryLineBreakWithoutEmptyOnes) {
    using Lines = std::vector<std::string_view>;
    // Every kind of break appears once. The results are views, and comparing them here is sound
    // because the literal they come from lives for the whole program.
    EXPECT_EQ(nonEmptyLines("a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i"),
              (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    // Only lines without any characters are dropped. Spaces and tabs around the text stay, so
    // trimming is left to the caller.
    EXPECT_EQ(nonEmptyLines("\n\n a \n\r\n\tb\t\n"), (Lines{" a ", "\tb\t"}));
    EXPECT_TRUE(nonEmptyLines("").empty());
    EXPECT_TRUE(nonEmptyLines("\r\n\xE2\x80\xA8").empty());
    // A lone lead byte of a separator is text, not a break.
    EXPECT_EQ(nonEmptyLines("a\xC2" "b\xE2\x80"), (Lines{"a\xC2" "b\xE2\x80"}));
}

TEST(DecimalIntegers, OneSignRuleAndSixtyFourBits) {
    using Status = DecimalInteger::Status;
    struct Case {
        std::string text;
        Status status;
        std::int64_t value;
    };
    // The lowest value has a magnitude one above the highest, so reading the digits as a positive
    // int64 and negating would overflow on it. The row of twenty nines followed by x is
    // notInteger, so overflow must not end the scan before the remaining characters are checked.
    // The 0 in failing rows only fills the field and is not compared.
    const std::vector<Case> cases = {
        {"0", Status::value, 0},
        {"42", Status::value, 42},
        {"+42", Status::value, 42},
        {"-42", Status::value, -42},
        {"-0", Status::value, 0},
        {"007", Status::value, 7},
        {"9223372036854775807", Status::value, INT64_MAX},
        {"-9223372036854775808", Status::value, INT64_MIN},
        {"9223372036854775808", Status::outOfRange, 0},
        {"-9223372036854775809", Status::outOfRange, 0},
        {"99999999999999999999", Status::outOfRange, 0},
        {"99999999999999999999x", Status::notInteger, 0},
        {"", Status::notInteger, 0},
        {"+", Status::notInteger, 0},
        {"-", Status::notInteger, 0},
        {"+-5", Status::notInteger, 0},
        {"-+5", Status::notInteger, 0},
        {"++5", Status::notInteger, 0},
        {"--5", Status::notInteger, 0},
        {" 5", Status::notInteger, 0},
        {"5 ", Status::notInteger, 0},
        {"5\n", Status::notInteger, 0},
        {"0x10", Status::notInteger, 0},
        {"1e3", Status::notInteger, 0},
        {"\xD9\xA3", Status::notInteger, 0},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        const DecimalInteger read = DecimalInteger::read(c.text);
        EXPECT_EQ(read.status, c.status) << '"' << c.text << '"';
        if (c.status == Status::value) {
            EXPECT_EQ(read.value, c.value) << c.text;
            // The short form folds both kinds of failure into nullopt; a caller that must tell a
            // number too large from text that is no number needs DecimalInteger::read.
            EXPECT_EQ(parseDecimalInteger(c.text), c.value) << c.text;
        } else {
            EXPECT_EQ(parseDecimalInteger(c.text), std::nullopt) << c.text;
        }
    }
}

}  // namespace
}  // namespace harbinode
