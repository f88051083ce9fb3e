/*
 * Tests the collector that learns about a machine by running a generated shell script and parsing
 * its tab-separated output into a manifest. The script goes through a ProcessRunner, either in a
 * local zsh or as the command of an ssh call, and the same parser reads both results. Some tests
 * use a runner that only records requests, to check the exact command lines; others run real
 * shells, and the last group logs in to a real sshd on this machine. Parsing is also tested alone,
 * with hand-written output. The catalog handed to the collector decides both what the script looks
 * for and how many tool lines the parser demands.
 */
#include "HarbinodeCore/Fleet/ManifestCollector.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::writeWholeFile;

// A fixed clock value lets whole manifests be compared with ==, including their generatedAt.
constexpr Timestamp kNow = 800'000'000;
Timestamp fixedNow() { return kNow; }

ToolDescriptor tool(std::string command, std::string probe = "generic") {
    return ToolDescriptor{command, "Name of " + command, "Purpose of " + command, std::move(probe)};
}

// A tool of the test's own, one the search path cannot find, and one with its own probe.
std::vector<ToolDescriptor> testCatalog() {
    // The order matters, because expectThisMachine checks the results by index. git follows the
    // fixture tool so that a lookup which damages the search path would show.
    return {tool("hbn-fixture-tool"), tool("git"), tool("hbn-absent-tool"), tool("xcodebuild", "xcodebuild")};
}

// The tool answers only to the argument version, so finding its text proves that the generic probe
// called it that way. It prints two lines because the manifest must hold just the first.
constexpr const char* kFixtureToolBody =
    "if [ \"${1:-}\" = version ]; then printf 'fixture-tool 1.2.3\\nsecond line\\n'; fi";

std::string thisHostName() {
    // The buffer starts zeroed and the call is told of one byte less, so the name stays terminated
    // even if it is cut off.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string thisArchitecture() {
    struct utsname names {};
    ::uname(&names);
    return names.machine;
}

void writeExecutable(const std::string& path, const std::string& body) {
    // The parent folders come first, since the fixture tool sits several levels below a scratch
    // folder that starts without them. The script also needs its execute bit, or a lookup would
    // not report it as a program.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeWholeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Runs programs for real with HOME pointed at a scratch folder and a bound on every wait.
class ScratchHomeRunner : public ProcessRunner {
public:
    explicit ScratchHomeRunner(std::string home) : home_(std::move(home)) {}
    ProcessResult run(const ProcessRequest& request) override {
        // Works on a copy, so the caller's request stays as it was. The environment and timeout of
        // the copy are overwritten, whatever the request had set; everything else is passed on.
        ProcessRequest bounded = request;
        // Starting from the current environment keeps PATH, without which the shells could not
        // find git. Only HOME is replaced, which makes the script look for the fixture tool in the
        // scratch folder.
        auto environment = currentEnvironment();
        environment["HOME"] = home_;
        bounded.environment = environment;
        bounded.timeout = std::chrono::seconds(60);
        return SystemProcessRunner().run(bounded);
    }

private:
    std::string home_;
};

class RecordingRunner : public ProcessRunner {
public:
    // Starts nothing and gives the same answer to each call. A test whose collector goes on to
    // parse the output must fill in answer beforehand.
    ProcessResult run(const ProcessRequest& request) override {
        requests.push_back(request);
        return answer;
    }
    std::vector<ProcessRequest> requests;
    ProcessResult answer;
};

// What the test catalog finds on this machine; the fixture tool at `fixtureToolPath` when given.
void expectThisMachine(const MachineManifest& manifest, const std::optional<std::string>& fixtureToolPath) {
    // Holds for the ssh tests as well, since their server runs on this same machine. The ASSERT
    // lines guard the dereferences and indexes after them, but they leave only this function; the
    // calling test carries on.
    EXPECT_EQ(manifest.schemaVersion, "harbinode.manifest.v1");
    EXPECT_EQ(manifest.host, thisHostName());
    EXPECT_EQ(manifest.os, "Linux");
    EXPECT_EQ(manifest.architecture, thisArchitecture());
    EXPECT_EQ(manifest.appleIntelligence, MachineManifest::appleIntelligenceFor(thisArchitecture()));
    ASSERT_TRUE(manifest.diskAvailableBytes);
    EXPECT_GT(*manifest.diskAvailableBytes, 0);
    // The script reports kilobytes and the parser multiplies by 1024, so a byte count that is not
    // a multiple of 1024 would mean the unit was handled wrongly.
    EXPECT_EQ(*manifest.diskAvailableBytes % 1024, 0);
    ASSERT_EQ(manifest.tools.size(), 4u);

    if (fixtureToolPath) {
        // The whole observation is compared: the path must be the one the test wrote, and the
        // version must stop before the tool's second line.
        EXPECT_EQ(manifest.tools[0], (ToolObservation{"hbn-fixture-tool", true, *fixtureToolPath, "fixture-tool 1.2.3"}));
    } else {
        EXPECT_EQ(manifest.tools[0], (ToolObservation{"hbn-fixture-tool", false, std::nullopt, std::nullopt}));
    }
    // Found after another tool: the first lookup must not have replaced the search path.
    EXPECT_EQ(manifest.tools[1].name, "git");
    EXPECT_TRUE(manifest.tools[1].available);
    ASSERT_TRUE(manifest.tools[1].path);
    EXPECT_EQ(std::filesystem::path(*manifest.tools[1].path).filename(), "git");
    ASSERT_TRUE(manifest.tools[1].version);
    // Only the start is compared, because the number after it depends on the git installed here.
    EXPECT_EQ(manifest.tools[1].version->rfind("git version ", 0), 0u) << *manifest.tools[1].version;
    EXPECT_EQ(manifest.tools[2], (ToolObservation{"hbn-absent-tool", false, std::nullopt, std::nullopt}));
    EXPECT_EQ(manifest.tools[3], (ToolObservation{"xcodebuild", false, std::nullopt, std::nullopt}));
}

std::optional<std::string> zshMissing() {
    // Returns the reason to skip, or nullopt when zsh can be executed, which is the form
    // HARBINODE_REQUIRE_OR_SKIP is given throughout.
    if (::access("/bin/zsh", X_OK) != 0) return std::string("/bin/zsh is missing (scripts/install-deps installs it)");
    return std::nullopt;
}

// A loopback port bound and released again: nothing listens there.
int portNobodyListensOn() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed structure leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname then reads back which port that was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and has to be converted before it is written as a
    // decimal number into the ssh configuration.
    return ntohs(address.sin_port);
}

// Runs the call and hands back the ManifestError it throws, so tests can compare kind and text.
// Exceptions of other types pass through and fail the test.
ManifestError collectError(const std::function<void()>& collect) {
    try {
        collect();
    } catch (const ManifestError& error) {
        return error;
    }
    // The failure is recorded before the value below is returned. That value only satisfies the
    // return type: a test that expects invalidHost still fails, even though its comparison would
    // hold.
    ADD_FAILURE() << "no ManifestError";
    return ManifestError::invalidHost();
}

// --- Catalog -----------------------------------------------------------------------------------

TEST(ToolCatalog, EmbeddedCatalogDecodesWithPlainWordCommands) {
    const auto& entries = ToolCatalog::entries();
    // Decoding reports a problem by returning an empty list, so without this check a broken
    // embedded resource would pass the loop below without testing one entry.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries, ToolCatalog::decode(resources::defaultToolsResource()));
    bool xcodebuildProbe = false;
    bool simctlProbe = false;
    for (const ToolDescriptor& entry : entries) {
        SCOPED_TRACE(entry.command);
        // The command stands unquoted in the diagnostic script.
        EXPECT_TRUE(matchesWholePattern(entry.command, "^[A-Za-z0-9._-]+$"));
        EXPECT_FALSE(entry.name.empty());
        EXPECT_FALSE(entry.purpose.empty());
        // The flags gather over the whole loop: the catalog needs at least one entry for each
        // special probe, at whatever position.
        xcodebuildProbe = xcodebuildProbe || entry.probe == "xcodebuild";
        simctlProbe = simctlProbe || entry.probe == "simctl";
    }
    EXPECT_TRUE(xcodebuildProbe);
    EXPECT_TRUE(simctlProbe);
    ASSERT_TRUE(ToolCatalog::descriptor("git"));
    EXPECT_EQ(ToolCatalog::descriptor("git")->command, "git");
    // Lookup by command is case-sensitive, and an unknown command gives an empty result.
    EXPECT_FALSE(ToolCatalog::descriptor("Git"));
}

TEST(ToolCatalog, AnyProblemGivesAnEmptyCatalog) {
    // The inputs fail at different depths: text that is not JSON, a root that is not an array, an
    // element that is not an object, a missing probe and a probe of the wrong type. None of them
    // may throw.
    const char* broken[] = {"", "not json", "{}", "[1]", R"([{"command":"git","name":"Git","purpose":"p"}])",
                            R"([{"command":"git","name":"Git","purpose":"p","probe":7}])"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ToolCatalog::decode(text).empty());
    }
    // Entries keep the order of the text, here b before a. Additional keys are ignored, and an
    // unfamiliar probe name such as "x" is kept as it is.
    EXPECT_EQ(ToolCatalog::decode(R"([{"command":"b","name":"B","purpose":"p","probe":"x","extra":1},
                                      {"command":"a","name":"A","purpose":"q","probe":"simctl"}])"),
              (std::vector<ToolDescriptor>{{"b", "B", "p", "x"}, {"a", "A", "q", "simctl"}}));
}

// --- Script --------------------------------------------------------------------------------------

TEST(DiagnosticScript, ToolListAndCaseLinesAreExact) {
    // The four entries cover each way a version line is chosen. The probe decides, not the
    // command: xcrun carries simctl, and tmux carries a name that no special case handles.
    const std::string script = ManifestCollector::diagnosticScript(
        {tool("xcodebuild", "xcodebuild"), tool("xcrun", "simctl"), tool("git"), tool("tmux", "anything")});
    EXPECT_NE(script.find("\n  for tool in xcodebuild xcrun git tmux; do\n"), std::string::npos);
    // The xcodebuild probe uses the path already found, and simctl asks through xcrun. An unknown
    // probe falls back to the generic line, which is why git and tmux differ only in their
    // pattern.
    const std::string caseLines =
        "    case \"$tool\" in\n"
        "      xcodebuild) version=\"$(\"$path\" -version 2>/dev/null | head -1 || true)\" ;;\n"
        "      xcrun) version=\"$(xcrun simctl help 2>/dev/null | head -1 || true)\" ;;\n"
        "      git) version=\"$(\"$tool\" version 2>/dev/null | head -1 || \"$tool\" --version 2>/dev/null | head -1 || true)\" ;;\n"
        "      tmux) version=\"$(\"$tool\" version 2>/dev/null | head -1 || \"$tool\" --version 2>/dev/null | head -1 || true)\" ;;\n"
        "    esac\n";
    EXPECT_NE(script.find(caseLines), std::string::npos) << script;
    // set -u has to be the first line so that it covers the whole script; from then on an unset
    // variable is an error, which the rest of the script must allow for.
    EXPECT_EQ(script.rfind("set -u\n", 0), 0u);
}

TEST(DiagnosticScript, RunsUnderPosixShAndZsh) {
    HARBINODE_REQUIRE_OR_SKIP(zshMissing());
    ScratchFolder home;
    // This location is relative to the HOME that the runner sets. The tool is on no ordinary
    // search path, so finding it shows that the script searches this folder by itself.
    const std::string fixtureTool = home.file("Harbinode/tools/local/bin/hbn-fixture-tool");
    writeExecutable(fixtureTool, kFixtureToolBody);
    ScratchHomeRunner runner(home.path());
    for (const char* shell : {"/bin/sh", "/bin/zsh"}) {
        SCOPED_TRACE(shell);
        ManifestCollector collector(runner, testCatalog(), {}, [] { return kNow; });
        // Calls run and parse separately so that the shell can be chosen here; local() would use
        // zsh both times. One script text has to work in either shell, because a remote account
        // may have either.
        const MachineManifest manifest = collector.parse(collector.run({shell, "-c", collector.diagnosticScript()}));
        expectThisMachine(manifest, fixtureTool);
        EXPECT_EQ(manifest.generatedAt, kNow);

        // With no tools the loop is empty and the output still complete.
        ManifestCollector empty(runner, {}, {}, fixedNow);
        // An empty catalog makes the parser expect zero tool lines, so this also fails if the
        // script prints a stray one.
        EXPECT_TRUE(empty.parse(empty.run({shell, "-c", empty.diagnosticScript()})).tools.empty());
    }
}

// --- Running -------------------------------------------------------------------------------------

TEST(ManifestCollectorRun, OutputAndFailures) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::string> output;   // success
        std::optional<std::string> failure;  // commandFailed text
    };
    // A non-zero exit or a signal is a failure, described by trimmed standard error. The fallback
    // text is chosen while the error text is still untrimmed: a lone line feed is not empty, so it
    // gives "" and not the fallback. The 300000 bytes on standard error exceed a default Linux
    // pipe buffer, so a runner that did not drain that stream would leave the script blocked
    // before it prints done.
    const Case cases[] = {
        {"stdout only on success", "printf out; printf err >&2", "out", std::nullopt},
        {"invalid UTF-8 counts as empty", "printf '\\377\\376'", "", std::nullopt},
        {"only a line feed on stderr", "printf '\\n' >&2; exit 1", std::nullopt, ""},
        {"nothing on stderr", "printf partial; exit 1", std::nullopt, "diagnostic command failed"},
        {"stderr trimmed", "printf '  boom\\n\\n' >&2; exit 3", std::nullopt, "boom"},
        {"killed by a signal", "kill -9 $$", std::nullopt, "diagnostic command failed"},
        {"both streams drained", "head -c 300000 /dev/zero >&2; printf done", "done", std::nullopt},
    };
    SystemProcessRunner runner;
    ManifestCollector collector(runner, {}, {}, fixedNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets either output or failure. The one that is set says whether run must return
        // or throw.
        if (c.output) {
            EXPECT_EQ(collector.run({"/bin/sh", "-c", c.script}), *c.output);
        } else {
            EXPECT_EQ(collectError([&] { collector.run({"/bin/sh", "-c", c.script}); }),
                      ManifestError::commandFailed(*c.failure));
        }
    }
    // Standard output is read whole, past the runner's usual bound.
    EXPECT_EQ(collector.run({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a"}).size(), 3'000'000u);
    // A program that cannot be started is reported with the runner's own exception, not as a
    // ManifestError, so callers of run have two types to deal with.
    EXPECT_THROW(collector.run({"/nonexistent/program"}), ProcessStartError);
}

TEST(ManifestCollectorRun, ErrorDescriptions) {
    EXPECT_STREQ(ManifestError::invalidHost().what(),
                 "Host must be a simple SSH destination without whitespace or shell metacharacters.");
    // For these two kinds the description is the text passed in, unchanged; no prefix is added,
    // and the tab in the second one survives.
    EXPECT_EQ(ManifestError::commandFailed("ssh: no route").description(), "ssh: no route");
    EXPECT_EQ(ManifestError::malformedOutput("tool\tgit").description(), "tool\tgit");
}

TEST(ManifestCollectorLocal, RunsTheScriptInAZshLoginShell) {
    RecordingRunner recorder;
    // The answer has to look like a process that started, ended by itself and returned 0; only
    // then is its output parsed. The three lines in it are the required fields, and the empty
    // catalog asks for no tools.
    recorder.answer.launched = true;
    recorder.answer.exited = true;
    recorder.answer.exitStatus = 0;
    recorder.answer.output = "host\th\nos\to\narch\ta\n";
    ManifestCollector recorded(recorder, {}, {}, fixedNow);
    recorded.local();
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].executable, "/bin/zsh");
    // The script is a single argument after -lc, so it needs no quoting of its own. The l makes it
    // a login shell, which reads the user's profile and so gets the user's usual PATH.
    EXPECT_EQ(recorder.requests[0].arguments, (std::vector<std::string>{"-lc", recorded.diagnosticScript()}));

    // Placed after the recorded part on purpose: those checks start no process, so they still
    // count on a machine without zsh.
    HARBINODE_REQUIRE_OR_SKIP(zshMissing());
    ScratchFolder home;
    const std::string fixtureTool = home.file("Harbinode/tools/local/bin/hbn-fixture-tool");
    writeExecutable(fixtureTool, kFixtureToolBody);
    ScratchHomeRunner runner(home.path());
    expectThisMachine(ManifestCollector(runner, testCatalog(), {}, fixedNow).local(), fixtureTool);
}

TEST(ManifestCollectorRemote, DefaultProgramAndOptions) {
    RecordingRunner recorder;
    recorder.answer.launched = true;
    recorder.answer.exited = true;
    recorder.answer.exitStatus = 0;
    // The reported host is studio, without the user part, so the check below shows that the
    // manifest takes its host from the output and not from the destination.
    recorder.answer.output = "host\tstudio\nos\t26.0\narch\tarm64\n";
    ManifestCollector collector(recorder, {}, {}, fixedNow);
    EXPECT_EQ(collector.remote("builder@studio").host, "studio");
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].executable, "/usr/bin/ssh");
    // The order counts: ssh reads options up to the destination and takes what follows as the
    // remote command. BatchMode turns a password prompt into a failure, so a collection cannot
    // hang waiting for input, and the connection attempt is limited to 8 seconds.
    EXPECT_EQ(recorder.requests[0].arguments,
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "IdentitiesOnly=yes",
                                        "builder@studio", collector.diagnosticScript()}));

    // The program's own arguments go in front of the fixed options. The destination used here also
    // shows that digits, dots and a colon pass the host check.
    ManifestCollector configured(recorder, {}, SSHProgram{"/usr/bin/ssh", {"-F", "/tmp/config"}}, fixedNow);
    configured.remote("me@10.0.0.2:22");
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[1].arguments[0], "-F");
    EXPECT_EQ(recorder.requests[1].arguments[1], "/tmp/config");
    EXPECT_EQ(recorder.requests[1].arguments[2], "-o");
}

TEST(ManifestCollectorRemote, UnsafeHostsAreRefusedBeforeAnythingRuns) {
    RecordingRunner recorder;
    ManifestCollector collector(recorder, {}, {}, fixedNow);
    // A leading hyphen would make ssh read the destination as an option, as in "-oProxyCommand=x".
    // The entry ending in a line feed catches a pattern whose end anchor tolerates a final line
    // break. Letters outside ASCII are refused too, unlike in connector identifiers.
    for (const char* host : {"builder@studio mac", "-mac", "-oProxyCommand=x", "", "me@host;rm", "me@host\n", "a/b",
                             "me@h\u00f6st", "$(id)"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(collectError([&] { collector.remote(host); }), ManifestError::invalidHost());
    }
    // An error alone would not show when the check happens. The empty list does: the runner was
    // not called for a single host.
    EXPECT_TRUE(recorder.requests.empty());
}

// --- Parsing -------------------------------------------------------------------------------------

TEST(ManifestParse, CompleteOutput) {
    // A tool line holds the name, a 1 or 0 for found, the path and the version. Empty fields
    // become nullopt, as with node's path, and a field beyond the version is ignored. The disk
    // figure is in kilobytes: 1000 * 1024 = 1'024'000.
    const MachineManifest manifest = ManifestCollector::parse(
        "host\tStudio\nos\t26.0\narch\tarm64\ndisk_kb\t1000\n"
        "tool\tgit\t1\t/usr/bin/git\t\n"
        "tool\tnode\t1\t\tv22\textra\n"
        "tool\ttmux\t0\t\t\n",
        3, kNow);
    EXPECT_EQ(manifest, MachineManifest("harbinode.manifest.v1", "Studio", "26.0", "arm64", 1'024'000,
                                        {{"git", true, "/usr/bin/git", std::nullopt},
                                         {"node", true, std::nullopt, "v22"},
                                         {"tmux", false, std::nullopt, std::nullopt}},
                                        "hardware-supported-needs-settings", kNow));
}

TEST(ManifestParse, LinesAndFields) {
    // The three required lines, which rows put before or after the lines they are about so that
    // parsing can succeed.
    const std::string head = "host\tStudio\nos\t26.0\narch\tarm64\n";
    struct Case {
        const char* name;
        std::string output;
        std::size_t catalogSize;
        std::function<void(const MachineManifest&)> check;
    };
    // These outputs are odd but must all be accepted. An unusable disk value counts as unknown:
    // 9223372036854775807 is a valid 64-bit number, but times 1024 it overflows. With repeated
    // lines the last usable one wins, so "2" followed by "3x" gives 2 * 1024 = 2048. Keys are
    // case-sensitive, which leaves the HOST line without effect.
    const Case cases[] = {
        {"host without a tab", "host\nos\t1\narch\tx86_64\n", 0,
         [](const auto& m) {
             EXPECT_EQ(m.host, "unknown");
             EXPECT_EQ(m.appleIntelligence, "hardware-unsupported-use-codex-ssh");
         }},
        {"unreadable disk", head + "disk_kb\tabc\n", 0, [](const auto& m) { EXPECT_FALSE(m.diskAvailableBytes); }},
        {"disk without a value", head + "disk_kb\n", 0, [](const auto& m) { EXPECT_FALSE(m.diskAvailableBytes); }},
        {"disk too large for bytes", head + "disk_kb\t9223372036854775807\n", 0,
         [](const auto& m) { EXPECT_FALSE(m.diskAvailableBytes); }},
        {"later disk line wins, a bad one is ignored", head + "disk_kb\t+1\ndisk_kb\t2\ndisk_kb\t3x\n", 0,
         [](const auto& m) { EXPECT_EQ(m.diskAvailableBytes, 2048); }},
        {"later host line wins", head + "host\tOther\n", 0, [](const auto& m) { EXPECT_EQ(m.host, "Other"); }},
        {"unknown and blank lines ignored", "\n\nnote\tx\n" + head + "\n\nHOST\ty\n", 0,
         [](const auto& m) { EXPECT_EQ(m.host, "Studio"); }},
        {"CR LF line ends", "host\tStudio\r\nos\t26.0\r\narch\tarm64\r\ntool\tgit\t1\t/usr/bin/git\tgit 2\r\n", 1,
         [](const auto& m) {
             EXPECT_EQ(m.host, "Studio");
             EXPECT_EQ(m.tools[0].version, "git 2");
         }},
        {"every Unicode line end", "host\tA\ros\tB\varch\tC\fdisk_kb\t1\u0085tool\tt\t0\t\t\u2028note\u2029", 1,
         [](const auto& m) {
             EXPECT_EQ(m.architecture, "C");
             EXPECT_EQ(m.diskAvailableBytes, 1024);
             EXPECT_EQ(m.tools.size(), 1u);
         }},
        {"other architectures", "host\th\nos\to\narch\taarch64\n", 0,
         [](const auto& m) { EXPECT_EQ(m.appleIntelligence, "unknown-use-codex-ssh"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row brings its own check, since the rows look at different fields. parse is static
        // and needs no runner or shell here.
        c.check(ManifestCollector::parse(c.output, c.catalogSize, kNow));
    }
}

TEST(ManifestParse, MalformedOutput) {
    const std::string required = "diagnostic output did not contain the required fields";
    // Required are a non-empty host, the os and arch lines, and exactly as many tool lines as the
    // catalog has entries: one too few and one too many both fail. "host" followed by a tab and
    // nothing is refused, while "host" without a tab was read as "unknown" above.
    const std::pair<std::string, std::size_t> incomplete[] = {
        {"host\t\nos\t1\narch\tarm64\n", 0},
        {"os\t1\narch\tarm64\n", 0},
        {"host\th\nos\t1\n", 0},
        {"host\th\nos\t1\narch\tarm64\n", 1},
        {"host\th\nos\t1\narch\tarm64\ntool\tgit\t0\t\t\n", 0},
        {"", 0},
    };
    for (const auto& [output, catalogSize] : incomplete) {
        SCOPED_TRACE(output);
        EXPECT_EQ(collectError([&] { ManifestCollector::parse(output, catalogSize, kNow); }),
                  ManifestError::malformedOutput(required));
    }
    // A tool line with too few fields is reported by its own text, with the carriage return
    // removed. The os and arch lines are absent here as well, so this error has to come before the
    // check for required fields.
    EXPECT_EQ(collectError([] { ManifestCollector::parse("host\th\ntool\tgit\t0\r\n", 1, kNow); }),
              ManifestError::malformedOutput("tool\tgit\t0"));
}

// --- Against a real sshd ------------------------------------------------------------------------

class ManifestOverSSH : public ::testing::Test {
protected:
    // One server serves the whole suite. If sshd cannot be used, none is started and the pointer
    // stays null, which SetUp deals with for each test.
    static void SetUpTestSuite() {
        if (sshdUnavailableReason()) return;
        server_ = new SshdServer();
    }
    static void TearDownTestSuite() {
        // Deleting null is allowed, so this also works when no server was started.
        delete server_;
        server_ = nullptr;
    }
    // The skips come before the assertion. A null server is thus a failure only when sshd was
    // available and should have been running.
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        HARBINODE_REQUIRE_OR_SKIP(zshMissing());
        ASSERT_NE(server_, nullptr);
    }

    // A key whose forced command runs the requested command with `shell`, as a login shell of that kind
    // would, with the fixture folder (where the fixture tool lives) first on PATH.
    std::string keyRunningWith(const std::string& shell, const std::string& name) {
        // The PATH and SSH_ORIGINAL_COMMAND variables are expanded when sshd runs the wrapper, not
        // here. The quotes around the second keep the whole diagnostic script together as one
        // argument to -c.
        const std::string wrapper = server_->writeScript(
            name + ".sh", "PATH=\"" + server_->folder() + ":$PATH\" exec " + shell + " -c \"$SSH_ORIGINAL_COMMAND\"");
        const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
        // The wrapper is tied to the key, so one account can act like accounts with different
        // login shells: the key that a client offers selects the shell.
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())), wrapper);
        return server_->writeClientKeyFile(key, name + ".key");
    }

    // Static because SetUpTestSuite runs before a fixture object exists. The scratch folder beside
    // it is a normal member, so each test gets a new one.
    static SshdServer* server_;
    ScratchFolder scratch_;
};

SshdServer* ManifestOverSSH::server_ = nullptr;

TEST_F(ManifestOverSSH, CollectsThroughPosixShAndZshAccounts) {
    // The tool is written into the server's folder, which the wrapper puts on PATH. It is not
    // placed under HOME this time, so it has to be found through the search path of the remote
    // session.
    const std::string fixtureTool = server_->writeScript("hbn-fixture-tool", kFixtureToolBody);
    const std::string shKey = keyRunningWith("/bin/sh", "manifest-sh");
    const std::string zshKey = keyRunningWith("/bin/zsh", "manifest-zsh");
    // This key is written for the client but not authorized on the server, which makes the login
    // fail at authentication and not earlier.
    const std::string strangerKey =
        server_->writeClientKeyFile(Ed25519PrivateKey::generate(), "manifest-stranger.key");
    const int closedPort = portNobodyListensOn();

    const std::string config = scratch_.file("ssh_config");
    // ssh keeps the first value it finds for each keyword, so the special hosts must stand before
    // "Host *": fixture-closed keeps its own Port, while the others get the server's. Strict
    // checking works from the server's known_hosts file alone. Turning the agent off stops other
    // keys from letting the stranger in, and without ControlMaster each alias makes its own
    // connection.
    writeWholeFile(config,
                   "Host fixture-sh\n  IdentityFile " + shKey + "\n"
                   "Host fixture-zsh\n  IdentityFile " + zshKey + "\n"
                   "Host fixture-stranger\n  IdentityFile " + strangerKey + "\n"
                   "Host fixture-closed\n  Port " + std::to_string(closedPort) + "\n  IdentityFile " + shKey + "\n"
                   "Host *\n"
                   "  HostName 127.0.0.1\n"
                   "  Port " + std::to_string(server_->port()) + "\n"
                   "  UserKnownHostsFile " + server_->folder() + "/known_hosts\n"
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  HostKeyAlgorithms ssh-ed25519\n"
                   "  IdentityAgent none\n"
                   "  ControlMaster no\n"
                   "  ControlPath none\n"
                   "  LogLevel ERROR\n");
    ::chmod(config.c_str(), 0600);

    ScratchHomeRunner runner(scratch_.path());
    // The -F option makes ssh read this file in place of the user's own configuration, so settings
    // on the developer's machine cannot change the result.
    const ManifestCollector collector(runner, testCatalog(), SSHProgram{"/usr/bin/ssh", {"-F", config}}, fixedNow);
    const std::string user = server_->account().name;
    for (const char* alias : {"fixture-sh", "fixture-zsh"}) {
        SCOPED_TRACE(alias);
        // The aliases differ only in their key and therefore in the remote shell; the manifest
        // must be the same for both.
        expectThisMachine(collector.remote(user + "@" + alias), fixtureTool);
    }

    // ssh's own message on standard error has to reach the caller in the error text, because that
    // is what tells a refused login apart from other failures.
    const ManifestError refused = collectError([&] { collector.remote(user + "@fixture-stranger"); });
    EXPECT_EQ(refused.kind(), ManifestError::Kind::commandFailed);
    EXPECT_NE(refused.text().find("Permission denied"), std::string::npos) << refused.text();

    // The same kind of error as above, so only the text separates a closed port from a rejected
    // key. The key used here is an authorized one, which leaves the port as the cause.
    const ManifestError unreachable = collectError([&] { collector.remote(user + "@fixture-closed"); });
    EXPECT_EQ(unreachable.kind(), ManifestError::Kind::commandFailed);
    EXPECT_NE(unreachable.text().find("Connection refused"), std::string::npos) << unreachable.text();
}

}  // namespace
}  // namespace harbinode
