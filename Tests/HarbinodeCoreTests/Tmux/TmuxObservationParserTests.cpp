/*
 * Feeds literal tmux output to the two parsers and checks what they return and which input they
 * refuse. Pane listings are tab-separated key=value lines, and one malformed line rejects the
 * whole text with RemotePaneError. Session listings are separated by spaces, and there a malformed
 * line is dropped while the others are kept. Both listings come back sorted, so the tests give
 * their lines out of order. The remaining tests cover the single-line pane identity, the
 * comparison of two identities and the line limit on captured output.
 */
#include "HarbinodeCore/Tmux/TmuxObservationParser.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::pane;
// The path holds an "=", so each line built here also exercises a value that contains the
// separator. `extra` is appended straight after "command=zsh" and must bring its own leading tab
// to start a new field.
std::string paneLine(const std::string& window, const std::string& index, const std::string& id,
                     const std::string& active = "1", const std::string& dead = "0",
                     const std::string& extra = "") {
    return "session=build\twindow=" + window + "\tindex=" + index + "\tid=" + id + "\tactive=" + active +
           "\tdead=" + dead + "\tpath=/src/a=b\tcommand=zsh" + extra;
}

// Only RemotePaneError counts as a refusal. Another exception type escapes from here and fails the
// test instead of passing as "invalid".
bool parsesPanes(const std::string& output) {
    try {
        TmuxObservationParser::parsePanes(output);
        return true;
    } catch (const RemotePaneError&) {
        return false;
    }
}

TEST(TmuxObservationParser, PaneListing) {
    // Index 1 comes before index 0 in the text, so finding %3 at panes()[0] shows that the result
    // is sorted and does not follow the listing order.
    const std::string output = paneLine("main", "1", "%12", "", "") + "\n" + paneLine("main", "0", "%3", "1", "1") + "\n";
    const TmuxPaneTopology topology = TmuxObservationParser::parsePanes(output);
    ASSERT_EQ(topology.panes().size(), 2u);
    const TmuxPaneSnapshot& first = topology.panes()[0];
    EXPECT_EQ(first.pane, pane("build", "main", 0, 3));
    EXPECT_EQ(first.id, TmuxPaneID(3));
    EXPECT_TRUE(first.isActive);
    EXPECT_TRUE(first.isDead);
    // Only the first "=" separates key from value: "path=/src/a=b" gives the key path and the
    // value /src/a=b.
    EXPECT_EQ(first.currentDirectory, "/src/a=b");
    EXPECT_EQ(first.currentCommand, "zsh");
    const TmuxPaneSnapshot& second = topology.panes()[1];
    EXPECT_FALSE(second.isActive);  // empty values read as false
    EXPECT_FALSE(second.isDead);
    EXPECT_EQ(second.pane.id(), TmuxPaneID(12));

    // Empty path and command values are fine; a duplicate key replaces the earlier one.
    const auto emptyFields = TmuxObservationParser::parsePanes(
        "session=build\twindow=w\tindex=0\tid=%0\tactive=0\tdead=0\tpath=\tcommand=\tcommand=vim\r\n");
    EXPECT_EQ(emptyFields.panes()[0].currentDirectory, "");
    // The line ends in "\r\n", yet the value is "vim" without a carriage return. parsePaneOutput,
    // in contrast, keeps the "\r".
    EXPECT_EQ(emptyFields.panes()[0].currentCommand, "vim");

    struct Case {
        std::string output;
        bool valid;
        std::string name;
    };
    // Flags are read as integers and must come out as 0 or 1: "+1" is 1 and "00" is 0, so both
    // pass, while 2 and -1 are out of range and "x" is no number. A surplus field is ignored even
    // without an "=", but a missing command field refuses the line. Text without a single pane
    // line is an error, not an empty topology.
    const std::vector<Case> cases = {
        {paneLine("main", "0", "%1", "2"), false, "active 2"},
        {paneLine("main", "0", "%1", "-1"), false, "active -1"},
        {paneLine("main", "0", "%1", "+1", "00"), true, "signed and zero-padded flags"},
        {paneLine("main", "0", "%1", "1", "x"), false, "dead not a number"},
        {"session=build\twindow=main\tindex=0\tid=%1\tactive=1\tdead=0\tpath=/", false, "no command field"},
        {paneLine("main", "0", "%1", "1", "0", "\tother=x\tnoequals"), true, "extra fields"},
        {paneLine("main", "0", "%"), false, "id of only the percent sign"},
        {paneLine("main", "0", "12"), false, "id without percent sign"},
        {paneLine("main", "-1", "%1"), false, "index -1"},
        {paneLine("main", "0 ", "%1"), false, "index with blank"},
        {paneLine("ma in", "0", "%1"), false, "unsafe window"},
        {paneLine("main", "0", "%1") + "\n" + paneLine("main", "x", "%2"), false, "one bad line fails all"},
        {"\n\r\n\n", false, "only line breaks"},
        {"", false, "empty"},
    };
    for (const auto& testCase : cases) EXPECT_EQ(parsesPanes(testCase.output), testCase.valid) << testCase.name;
}

TEST(TmuxObservationParser, PaneIdentity) {
    const std::string line = "session=build\twindow=main\tindex=1\tid=%7";
    EXPECT_EQ(TmuxObservationParser::parsePaneIdentity(line + "\n"), pane("build", "main", 1, 7));
    // An identity must name exactly one pane, so two lines are refused even when they are
    // identical.
    EXPECT_THROW(TmuxObservationParser::parsePaneIdentity(line + "\n" + line + "\n"), RemotePaneError);
    EXPECT_THROW(TmuxObservationParser::parsePaneIdentity(""), RemotePaneError);
    // What display-message prints for a target it cannot find.
    EXPECT_THROW(TmuxObservationParser::parsePaneIdentity("session=\twindow=\tindex=\tid=\n"), RemotePaneError);
    EXPECT_THROW(TmuxObservationParser::parsePaneIdentity("session=build\twindow=main\tindex=1"), RemotePaneError);

    // Session, window, index and id must all agree. An index or id absent from the second pane is
    // a mismatch, not a wildcard, and "mai" against "main" shows that names are compared whole,
    // not by prefix.
    const TmuxPane identity = pane("build", "main", 0, 5);
    EXPECT_TRUE(TmuxObservationParser::matches(identity, pane("build", "main", 0, 5)));
    EXPECT_FALSE(TmuxObservationParser::matches(identity, pane("build", "main", 0, std::nullopt)));
    EXPECT_FALSE(TmuxObservationParser::matches(identity, pane("build", "main", std::nullopt, 5)));
    EXPECT_FALSE(TmuxObservationParser::matches(identity, pane("other", "main", 0, 5)));
    EXPECT_FALSE(TmuxObservationParser::matches(identity, pane("build", "mai", 0, 5)));
    EXPECT_FALSE(TmuxObservationParser::matches(identity, pane("build", "main", 1, 5)));
}

TEST(TmuxObservationParser, PaneOutput) {
    const TmuxPane target = pane("build", "main", 0, 5);
    const auto lines = [&](const std::string& text, std::int64_t limit) {
        return TmuxObservationParser::parsePaneOutput(text, target, TmuxCaptureLineLimit(limit), false).lines;
    };
    EXPECT_EQ(lines("1\n2\n3\n4\n5\n", 3), (std::vector<std::string>{"3", "4", "5"}));
    // Only one trailing line break is dropped, so the second one still yields an empty last line.
    EXPECT_EQ(lines("1\n2\n\n", 200), (std::vector<std::string>{"1", "2", ""}));
    // Empty text gives one empty line, never an empty list.
    EXPECT_EQ(lines("", 10), (std::vector<std::string>{""}));
    EXPECT_EQ(lines("a\r\nb", 10), (std::vector<std::string>{"a\r", "b"}));
    // One line fits the limit of 1, so nothing is cut here; wasTruncated simply carries the flag
    // passed by the caller.
    const TmuxPaneOutput output = TmuxObservationParser::parsePaneOutput("x", target, TmuxCaptureLineLimit(1), true);
    EXPECT_EQ(output.pane, target);
    EXPECT_TRUE(output.wasTruncated);
}

TEST(TmuxTopologyParser, SessionListing) {
    // Four of the seven lines survive. "two" is no number, "noattach" lacks a required field and
    // the accented name breaks the name rule. Surplus fields, repeated blanks, a leading "=" and a
    // negative window count are tolerated.
    const TmuxTopology topology = TmuxTopologyParser::parseSessions(
        "session=zeta windows=2 attached=0\n"
        "session=alpha windows=+1 attached=2 extra=1\n"
        "session=bad windows=two attached=0\n"
        "session=noattach windows=1\n"
        "session=sp\u00e9cial windows=1 attached=0\n"
        "  session=beta   windows=-3  attached=1  \n"
        "=session=gamma windows=1 attached=0\n");
    std::vector<std::string> names;
    for (const auto& entry : topology.sessions()) names.push_back(entry.session.value());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "zeta"}));
    // attached is a count here: 2 reads as true, whereas a pane flag of 2 is refused.
    EXPECT_TRUE(topology.sessions()[0].attached);
    EXPECT_EQ(topology.sessions()[0].windows, 1);
    EXPECT_EQ(topology.sessions()[1].windows, -3);
    EXPECT_FALSE(topology.sessions()[3].attached);
    // No sessions is a valid result, unlike a pane listing made only of line breaks, which throws.
    EXPECT_TRUE(TmuxTopologyParser::parseSessions("\n\r\n").sessions().empty());

    // "a==b" cuts into a and =b: such a session value breaks the name rule and is skipped.
    EXPECT_TRUE(TmuxTopologyParser::parseSessions("session==a windows=1 attached=0").sessions().empty());
    // A surplus "=" before or after the number makes the count unreadable, so the whole line is
    // skipped.
    EXPECT_EQ(TmuxTopologyParser::parseSessions("session=a windows==1 attached=0").sessions().size(), 0u);
    EXPECT_EQ(TmuxTopologyParser::parseSessions("session=a windows=1= attached=0").sessions().size(), 0u);

    const Json json = topology.toJson();
    EXPECT_EQ(writeJson(json["sessions"][0]), R"({"session":{"value":"alpha"},"windows":1,"attached":true})");
    EXPECT_EQ(TmuxTopology::fromJson(json), topology);
}

}  // namespace
}  // namespace harbinode
