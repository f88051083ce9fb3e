/*
 * Checks what the tmux operations report about themselves, which texts a command accepts, and how
 * both are written to and read from JSON. Apart from values such as the launch plan, which refuse
 * bad fields themselves, an operation carries its texts unjudged; the rules apply when a
 * TmuxCommand joins it to a pane. Most refusal tests therefore go through accepted(), which builds
 * a command and turns a RemotePaneError into false. Reading a command from JSON has to give the
 * same verdict as building one, so the later tests repeat refusals on that path.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::pane;

// JsonForms spells out these values in its expected launch text, so a change here has to be made
// there as well.
ToolLaunchPlan plan() {
    return ToolLaunchPlan("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"}, {"test"}, AccessLevel::execute);
}

// Gives the verdict of the command's constructor on an operation whose own construction has
// already succeeded. Only RemotePaneError counts as a refusal; any other exception leaves the
// helper and fails the calling test.
bool accepted(const TmuxOperation& operation) {
    try {
        // The command is dropped at once, because only whether its constructor throws matters.
        TmuxCommand(pane("build", "main", 0, 7), operation);
        return true;
    } catch (const RemotePaneError& error) {
        // A refusal of another kind marks the test as failed but still returns false. ASSERT_EQ
        // could not be used here, since it needs a function that returns void.
        EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
        return false;
    }
}

// One operation per case, each with a payload that passes the rules. The order must match the
// expected table in PropertiesOfTheSixteenCases, which is paired with this list by index.
std::vector<TmuxOperation> allOperations() {
    return {TmuxOperation::snapshot(),
            TmuxOperation::observePanes(),
            TmuxOperation::capturePane(TmuxCaptureLineLimit(50)),
            TmuxOperation::ensureSession(),
            TmuxOperation::newWindow(),
            TmuxOperation::newPane(),
            TmuxOperation::send("echo hi"),
            TmuxOperation::interrupt(),
            TmuxOperation::attach(),
            TmuxOperation::printWorkingDirectory(),
            TmuxOperation::changeDirectory("/tmp"),
            TmuxOperation::listDirectory("/tmp"),
            TmuxOperation::findFiles("/src", "*.md"),
            TmuxOperation::focus("/dev/pts/3"),
            TmuxOperation::mouseMode(true),
            TmuxOperation::launchTool(plan())};
}

// Compares each operation with its table row and then sends it through JSON and back.
TEST(TmuxOperation, PropertiesOfTheSixteenCases) {
    struct Expected {
        std::string capability;
        // The same spelling serves as the operation's key in JSON, as with capturePane in
        // JsonForms.
        std::string caseName;
        bool requiresText;
        bool requiresReadyShell;
        // In the table this is accepted exactly where the operation requires text or a ready
        // shell, and completed in the other rows. A new row should be checked against that
        // pattern.
        TmuxCommandState dispatch;
        AccessLevel access;
    };
    const auto A = TmuxCommandState::accepted;
    const auto C = TmuxCommandState::completed;
    const std::vector<Expected> expected = {
        {"snapshot", "snapshot", false, false, C, AccessLevel::read},
        {"observe-panes", "observePanes", false, false, C, AccessLevel::read},
        {"capture-pane", "capturePane", false, false, C, AccessLevel::read},
        {"ensure-session", "ensureSession", false, false, C, AccessLevel::write},
        {"new-window", "newWindow", false, false, C, AccessLevel::write},
        {"new-pane", "newPane", false, false, C, AccessLevel::write},
        {"send", "send", true, false, A, AccessLevel::execute},
        {"interrupt", "interrupt", false, false, C, AccessLevel::execute},
        {"attach", "attach", false, false, C, AccessLevel::execute},
        {"print-working-directory", "printWorkingDirectory", false, true, A, AccessLevel::execute},
        {"change-directory", "changeDirectory", false, true, A, AccessLevel::execute},
        {"list-directory", "listDirectory", false, true, A, AccessLevel::execute},
        {"find-files", "findFiles", false, true, A, AccessLevel::execute},
        {"focus", "focus", false, false, C, AccessLevel::execute},
        {"mouse-mode", "mouseMode", false, false, C, AccessLevel::write},
        {"launch-tool", "launchTool", false, true, A, AccessLevel::execute},
    };
    const auto operations = allOperations();
    // Stops the test on a length mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(operations.size(), expected.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto& operation = operations[i];
        EXPECT_EQ(operation.capabilityOperation(), expected[i].capability);
        EXPECT_EQ(operation.caseName(), expected[i].caseName);
        EXPECT_EQ(operation.requiresText(), expected[i].requiresText) << expected[i].caseName;
        EXPECT_EQ(operation.requiresReadyShell(), expected[i].requiresReadyShell) << expected[i].caseName;
        EXPECT_EQ(operation.dispatchAcknowledgementState(), expected[i].dispatch) << expected[i].caseName;
        // For launchTool this row holds only because plan() asks for execute; the level comes from
        // the plan, as the administrator check after the loop shows.
        EXPECT_EQ(requestedAccess(operation), expected[i].access) << expected[i].caseName;
        EXPECT_EQ(TmuxOperation::fromJson(operation.toJson()), operation) << expected[i].caseName;
    }
    // Same tool with a higher level: the operation must pass on administrator instead of a fixed
    // execute. The empty argument list is valid too.
    const ToolLaunchPlan administrator("swift-test", "/usr/bin/swift", {"/usr/bin"}, {}, AccessLevel::administrator);
    EXPECT_EQ(requestedAccess(TmuxOperation::launchTool(administrator)), AccessLevel::administrator);
}

TEST(TmuxCommand, CapabilityRequestNamesOperationAndSessionOnly) {
    const TmuxCommand send(pane("build", "main", 0, 7), TmuxOperation::send("make test"));
    // The second argument is the owner's approval and reappears unchanged as ownerApproved.
    const CapabilityRequest request = tmuxCapabilityRequest(send, true);
    EXPECT_EQ(request.capability, "tmux");
    EXPECT_EQ(request.requestedAccess, AccessLevel::execute);
    // The scope carries the session name alone; window main and pane index 0 do not appear in it.
    EXPECT_EQ(request.scope, ResourceScope::tmux("build"));
    EXPECT_TRUE(request.ownerApproved);
    EXPECT_EQ(request.operation, "send");
    // The payload is not part of the approval; the session is.
    const TmuxCommand other(pane("build", "main", 0, 7), TmuxOperation::send("rm -rf x"));
    // The two requests also differ in the approval flag, false against true, so equal digests show
    // that the flag is left out of the digest as well.
    EXPECT_EQ(CapabilityApproval::digest(tmuxCapabilityRequest(other, false)), CapabilityApproval::digest(request));
}

// A send text needs 1 to 400 characters and no control characters, while shell punctuation is
// allowed.
TEST(TmuxCommand, SendRules) {
    std::string emoji400;
    // Three emoji joined by two zero-width joiners make five code points and 18 bytes in UTF-8.
    // Repeated 400 times that is 7200 bytes but 400 visible characters, so a limit counted in
    // bytes or code points would wrongly refuse it.
    for (int i = 0; i < 400; ++i) emoji400 += "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character each
    EXPECT_TRUE(accepted(TmuxOperation::send(std::string(400, 'a'))));
    EXPECT_FALSE(accepted(TmuxOperation::send(std::string(401, 'a'))));
    EXPECT_TRUE(accepted(TmuxOperation::send(emoji400)));
    // The added letter is character 401, which shows that the joined emoji are counted and not
    // skipped.
    EXPECT_FALSE(accepted(TmuxOperation::send(emoji400 + "a")));
    // Semicolon, dollar and quotes pass here because the text is meant for the shell; directory
    // paths refuse the first two.
    EXPECT_TRUE(accepted(TmuxOperation::send("a; b | c $HOME 'q' \"d\" `e`")));
    EXPECT_FALSE(accepted(TmuxOperation::send("")));
    // NUL is built with a count because the literal "\0" would convert to an empty string, and
    // "echox" would then be accepted.
    for (const std::string& control : std::vector<std::string>{"\n", "\r", std::string(1, '\0'), "\t", "\x03", "\x1b", "\x7f"}) {
        // The code is printed as a number, since the character itself would be unreadable in the
        // failure output.
        EXPECT_FALSE(accepted(TmuxOperation::send("echo" + control + "x"))) << int(control[0]);
        // A control character on its own has to be refused too, not only one between letters.
        EXPECT_FALSE(accepted(TmuxOperation::send(control))) << int(control[0]);
    }
}

// Paths and find roots hold at most 400 characters, patterns at most 120, and none may be empty. A
// leading hyphen is refused because a command could read the word as an option; "/-P" starts with
// a slash and passes.
TEST(TmuxCommand, PathRootPatternAndFocusRules) {
    struct Case {
        TmuxOperation operation;
        bool valid;
        std::string name;
    };
    // Limits are tested on both sides: a slash plus 399 letters makes 400 and passes, one letter
    // more makes 401 and fails. The NUL path gives its length, 4, because otherwise the string
    // would end at "/a" and be valid. Creating this list must not throw, so even the invalid
    // operations have to be constructible and only the command may refuse them.
    const std::vector<Case> cases = {
        {TmuxOperation::changeDirectory("/Users/me/my src"), true, "absolute path with blank"},
        {TmuxOperation::changeDirectory("~/src"), true, "home path"},
        {TmuxOperation::changeDirectory("src/*?"), true, "relative path with glob characters"},
        {TmuxOperation::changeDirectory("/a;b"), false, "semicolon"},
        {TmuxOperation::changeDirectory("/$HOME"), false, "dollar"},
        {TmuxOperation::changeDirectory("/a\\b"), false, "backslash"},
        {TmuxOperation::changeDirectory(std::string("/a\0b", 4)), false, "NUL"},
        {TmuxOperation::changeDirectory("/a\tb"), false, "tab"},
        {TmuxOperation::changeDirectory("/a\x1b"), false, "escape"},
        {TmuxOperation::changeDirectory(""), false, "empty"},
        {TmuxOperation::changeDirectory("-P"), false, "leading hyphen"},
        {TmuxOperation::changeDirectory("/-P"), true, "inner hyphen"},
        {TmuxOperation::listDirectory("/" + std::string(399, 'a')), true, "path of 400"},
        {TmuxOperation::listDirectory("/" + std::string(400, 'a')), false, "path of 401"},
        {TmuxOperation::listDirectory("/a(b)"), false, "parenthesis"},
        {TmuxOperation::listDirectory("--help"), false, "option-like path"},
        {TmuxOperation::findFiles("/" + std::string(399, 'r'), std::string(120, 'p')), true, "root 400, pattern 120"},
        {TmuxOperation::findFiles("/src", std::string(121, 'p')), false, "pattern of 121"},
        {TmuxOperation::findFiles("/src", ""), false, "empty pattern"},
        {TmuxOperation::findFiles("/src", "it's"), false, "pattern with apostrophe"},
        {TmuxOperation::findFiles("/src", "*.md\t"), false, "pattern with tab"},
        {TmuxOperation::findFiles("/ -delete", "*.md"), true, "blank in root stays one quoted word"},
        {TmuxOperation::findFiles("-delete", "*.md"), false, "root starting with hyphen"},
        {TmuxOperation::findFiles("/src;", "*.md"), false, "root with semicolon"},
        {TmuxOperation::focus("/dev/pts/123"), true, "three digits"},
        {TmuxOperation::focus("/dev/pts/1"), true, "one digit"},
        {TmuxOperation::focus("/dev/pts/"), false, "no digits"},
        {TmuxOperation::focus("/dev/pty1"), false, "other device"},
        {TmuxOperation::focus("/dev/pts/1a"), false, "letter"},
        {TmuxOperation::focus("dev/pts/1"), false, "no leading slash"},
        {TmuxOperation::focus("/dev/pts/1\n"), false, "trailing line feed"},
        {TmuxOperation::focus("/dev/ttys001"), false, "the other platform's terminals"},
        {TmuxOperation::capturePane(TmuxCaptureLineLimit(200)), true, "capture"},
        {TmuxOperation::mouseMode(false), true, "mouse"},
        {TmuxOperation::launchTool(plan()), true, "launch"},
    };
    for (const auto& testCase : cases) EXPECT_EQ(accepted(testCase.operation), testCase.valid) << testCase.name;
}

// Pins the exact JSON text, including key order and escaped slashes, because other readers depend
// on the form and not just on a round trip.
TEST(TmuxOperation, JsonForms) {
    // A case without payload still writes an empty object under its key.
    EXPECT_EQ(writeJson(TmuxOperation::interrupt().toJson()), R"({"interrupt":{}})");
    EXPECT_EQ(writeJson(TmuxOperation::capturePane(TmuxCaptureLineLimit(50)).toJson()), R"({"capturePane":{"lines":50}})");
    EXPECT_EQ(writeJson(TmuxOperation::findFiles("/src", "*.md").toJson()),
              R"({"findFiles":{"root":"\/src","pattern":"*.md"}})");
    EXPECT_EQ(writeJson(TmuxOperation::mouseMode(true).toJson()), R"({"mouseMode":{"enabled":true}})");
    // The plan has no label of its own, so it sits under the key _0.
    EXPECT_EQ(writeJson(TmuxOperation::launchTool(plan()).toJson()),
              R"({"launchTool":{"_0":{"toolID":"swift-test","executable":"\/usr\/bin\/swift",)"
              R"("searchPaths":["\/usr\/bin","\/bin"],"arguments":["test"],"requestedAccess":"execute"}}})");

    // Turns the outcome of reading into text, so that one helper can check the exact decode
    // message, the kind of error or success. Other exceptions are not caught and fail the test.
    const auto readFails = [](const std::string& text) {
        try {
            TmuxOperation::fromJson(parseJson(text));
        } catch (const JsonDecodeError& error) {
            return std::string(error.what());
        } catch (const RemotePaneError&) {
            return std::string("RemotePaneError");
        }
        return std::string("read");
    };
    // Both keys are known cases, so the reader cannot tell which one is meant.
    EXPECT_EQ(readFails(R"({"snapshot":{},"newPane":{}})"), "Invalid number of keys found, expected one.");
    EXPECT_EQ(readFails(R"({})"), "Invalid number of keys found, expected one.");
    // Unknown keys do not count towards the one expected key, and extra members inside the payload
    // are ignored.
    EXPECT_EQ(TmuxOperation::fromJson(parseJson(R"({"snapshot":{"x":1},"other":{}})")), TmuxOperation::snapshot());
    // Comparing with "read" demands a failure but leaves open which of the two error types reports
    // it.
    EXPECT_NE(readFails(R"({"snapshot":null})"), "read");
    // Zero and 201 lie just outside the line limit; 1 and 200 are used as valid values in other
    // tests.
    EXPECT_EQ(readFails(R"({"capturePane":{"lines":0}})"), "RemotePaneError");
    EXPECT_EQ(readFails(R"({"capturePane":{"lines":201}})"), "RemotePaneError");
    EXPECT_NE(readFails(R"({"send":{}})"), "read");
    EXPECT_NE(readFails(R"({"mouseMode":{"enabled":"yes"}})"), "read");
    EXPECT_EQ(readFails(R"({"launchTool":{"_0":{"toolID":"x","executable":"/a","searchPaths":["/a"],"arguments":[]}}})"),
              "RemotePaneError");
    // The operation itself does not judge its texts; the command does.
    EXPECT_EQ(TmuxOperation::fromJson(parseJson(R"({"send":{"text":"a\nb"}})")).text(), "a\nb");
}

// A command read from JSON must pass the same checks as one built in code, or stored and received
// commands could carry texts the constructor refuses.
TEST(TmuxCommand, JsonAppliesTheRulesAgain) {
    const TmuxCommand command(pane("build", "main", 0, 7), TmuxOperation::send("echo hi"));
    const Json json = command.toJson();
    EXPECT_EQ(writeJson(json),
              R"({"pane":{"session":{"value":"build"},"window":{"value":"main"},"index":0,"id":7},)"
              R"("operation":{"send":{"text":"echo hi"}}})");
    EXPECT_EQ(TmuxCommand::fromJson(json), command);

    // Each entry is well-formed JSON for a known operation, so only the text rules can refuse it.
    // Escapes such as \n stay as written in the raw string and become control characters when
    // parsed.
    const std::vector<std::string> refused = {
        R"({"send":{"text":"a\nb"}})",
        R"({"send":{"text":"a\tb"}})",
        R"({"send":{"text":"\u0003"}})",
        R"({"changeDirectory":{"path":"/a;b"}})",
        R"({"changeDirectory":{"path":"-P"}})",
        R"({"listDirectory":{"path":"/a\u001bb"}})",
        R"({"findFiles":{"root":"-x","pattern":"*"}})",
        R"({"focus":{"client":"/dev/ttys001"}})",
    };
    for (const auto& operation : refused) {
        // Starts from a fresh copy of the valid command, so the operation is the only difference.
        Json bad = json;
        bad["operation"] = parseJson(operation);
        EXPECT_THROW(TmuxCommand::fromJson(bad), RemotePaneError) << operation;
    }
    // A missing member is a fault of structure and gives JsonDecodeError, whereas a forbidden text
    // gives RemotePaneError.
    Json missing = json;
    missing.erase("pane");
    EXPECT_THROW(TmuxCommand::fromJson(missing), JsonDecodeError);
}

// Each state must map to its raw text and back, both directly and through JSON.
TEST(TmuxCommandState, RawValuesAndJson) {
    const std::vector<std::string> raws = {"proposed", "approved", "dispatched", "accepted",
                                           "completed", "blocked", "failed"};
    for (std::size_t i = 0; i < raws.size(); ++i) {
        // The list index is cast to the enum, so raws has to follow the order of the enumerators;
        // a state inserted in the middle shifts every later row.
        const auto state = static_cast<TmuxCommandState>(i);
        EXPECT_EQ(rawValue(state), raws[i]);
        EXPECT_EQ(tmuxCommandStateFromRaw(raws[i]), state);
        EXPECT_EQ(tmuxCommandStateFromJson(toJson(state)), state);
    }
    EXPECT_EQ(writeJson(toJson(TmuxCommandState::blocked)), "\"blocked\"");
    // Matching is case-sensitive. The raw lookup reports an unknown text with an empty result,
    // while the JSON reader throws.
    EXPECT_FALSE(tmuxCommandStateFromRaw("Blocked"));
    EXPECT_THROW(tmuxCommandStateFromJson(Json("Blocked")), JsonDecodeError);
    EXPECT_THROW(tmuxCommandStateFromJson(Json("done")), JsonDecodeError);
}

TEST(TmuxOperation, EqualityByCaseAndPayload) {
    // The first form uses one code point for the accented letter, the second a plain e plus a
    // combining accent. Their bytes differ, so equality cannot be a plain byte comparison.
    EXPECT_EQ(TmuxOperation::send("caf\u00e9"), TmuxOperation::send("cafe\u0301"));  // canonically equal texts
    EXPECT_FALSE(TmuxOperation::send("a") == TmuxOperation::send("b"));
    EXPECT_FALSE(TmuxOperation::mouseMode(true) == TmuxOperation::mouseMode(false));
    // Equal paths are not enough; the case has to match as well.
    EXPECT_FALSE(TmuxOperation::changeDirectory("/a") == TmuxOperation::listDirectory("/a"));
    EXPECT_FALSE(TmuxOperation::capturePane(TmuxCaptureLineLimit(1)) == TmuxOperation::capturePane(TmuxCaptureLineLimit(2)));
}

TEST(TmuxCommand, C1ControlsAndUnicodeSeparatorsAreRefusedAtConstructionAndOnReading) {
    // Pairs a label with a function that places a given text in one field of an otherwise valid
    // operation, so a refusal can only come from that text.
    struct Field {
        const char* name;
        std::function<TmuxOperation(const std::string&)> operation;
    };
    const std::vector<Field> fields = {
        {"send text", [](const std::string& s) { return TmuxOperation::send("echo " + s); }},
        {"change-directory path", [](const std::string& s) { return TmuxOperation::changeDirectory("/src" + s); }},
        {"list-directory path", [](const std::string& s) { return TmuxOperation::listDirectory("~/" + s); }},
        {"find root", [](const std::string& s) { return TmuxOperation::findFiles("/src" + s, "*.md"); }},
        {"find pattern", [](const std::string& s) { return TmuxOperation::findFiles("/src", "*" + s); }},
        {"launch executable",
         [](const std::string& s) {
             return TmuxOperation::launchTool(ToolLaunchPlan("swift-test", "/usr/bin/swift" + s, {"/usr/bin"}, {},
                                                             AccessLevel::execute));
         }},
        {"launch search path",
         [](const std::string& s) {
             // With an accepted character the search path no longer names the executable's
             // directory, and the plan must still be built: it does not demand that the two match.
             return TmuxOperation::launchTool(ToolLaunchPlan("swift-test", "/usr/bin/swift", {"/usr/bin" + s}, {},
                                                             AccessLevel::execute));
         }},
    };
    struct Character {
        const char* name;
        std::string text;
        bool refused;
    };
    // The samples sit at the edges of the refused ranges: U+0080 and U+009F bound the C1 controls
    // with U+00A0 just after, and U+2027 comes just before U+2028.
    const std::vector<Character> characters = {
        {"U+0080", "\u0080", true},  {"U+0085 next line", "\u0085", true},
        {"U+009B CSI", "\u009b", true}, {"U+009F", "\u009f", true},
        {"U+2028 line separator", "\u2028", true}, {"U+2029 paragraph separator", "\u2029", true},
        {"U+00A0 no-break space", "\u00a0", false}, {"U+2027 hyphenation point", "\u2027", false},
    };
    for (const auto& field : fields) {
        for (const auto& character : characters) {
            const std::string label = std::string(field.name) + " with " + character.name;
            // Construction: a launch plan refuses its own fields before the command sees them.
            std::optional<TmuxOperation> operation;
            // A plan that refuses leaves the optional empty, which counts as a refusal just like
            // one by the command.
            try {
                operation = field.operation(character.text);
            } catch (const RemotePaneError&) {
            }
            // The check for a value comes first, so an empty optional is never dereferenced.
            const bool built = operation && accepted(*operation);
            EXPECT_EQ(built, !character.refused) << label;

            // Reading: the same text arriving in JSON is refused the same way.
            std::string json = writeJson(TmuxCommand(pane("build", "main", 0, 7), field.operation("QQ")).toJson());
            // QQ is valid in every field, so the command can be built and written first; the
            // sample then replaces it unescaped. The search takes the first match, so QQ must not
            // occur elsewhere in the JSON.
            json.replace(json.find("QQ"), 2, character.text);
            bool read = true;
            // Only RemotePaneError counts as a refusal. A parse error would escape and fail the
            // test, so broken JSON cannot pass for a working rule.
            try {
                TmuxCommand::fromJson(parseJson(json));
            } catch (const RemotePaneError&) {
                read = false;
            }
            EXPECT_EQ(read, !character.refused) << label << ": " << json;
        }
    }
}

}  // namespace
}  // namespace harbinode
