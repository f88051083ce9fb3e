/*
 * Checks how an ssh command line is put together: quoting text for the remote shell, spotting
 * destinations that ssh would take for options, and ordering the arguments. Quoting is tested
 * twice, first against exact expected strings and then by letting real shells parse the result, so
 * a wrong expectation in the first test would show up in the second.
 */
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace harbinode {
namespace {

// Runs one line through the shell's -c and returns its standard output. The check is EXPECT rather
// than ASSERT because ASSERT needs a function returning void; after a failure the output is still
// returned and compared.
std::string runShell(const std::string& shell, const std::string& line) {
    SystemProcessRunner runner;
    ProcessRequest request;
    request.executable = shell;
    request.arguments = {"-c", line};
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(10);
    const ProcessResult result = runner.run(request);
    EXPECT_TRUE(result.succeeded()) << result.errorOutput;
    return result.output;
}

TEST(PosixSingleQuoting, WritesEveryQuoteAsQuoteBackslashQuoteQuote) {
    EXPECT_EQ(posixSingleQuoted(""), "''");
    EXPECT_EQ(posixSingleQuoted("plain"), "'plain'");
    // The quote closes the word, a backslash-escaped quote follows, and a new quoted part opens:
    // 'it' then \' then 's'.
    EXPECT_EQ(posixSingleQuoted("it's"), "'it'\\''s'");
    EXPECT_EQ(posixSingleQuoted("''"), "''\\'''\\'''");
    EXPECT_EQ(posixSingleQuoted("$HOME `id` \"x\" \\"), "'$HOME `id` \"x\" \\'");
}

// What a real shell makes of the quoted word is the text itself, byte for byte.
TEST(PosixSingleQuoting, RealShellsReadBackTheExactText) {
    const std::vector<std::string> texts{
        "it's", "'", "$HOME ${PATH} $(id) `id`", "a; rm -rf /tmp/nothing && echo x | cat > y",
        "\"double\" \\n \\\\ * ? [a] ~ ! # %", "line one\nline two\n", "caf\u00e9 \U0001F469\u200D\U0001F4BB", "  spaced  "};
    for (const char* shell : {"/bin/sh", "/bin/zsh"}) {
        if (::access(shell, X_OK) != 0) continue;
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(shell) + ": " + text);
            // printf %s prints its argument without reading backslashes in it or adding a newline,
            // so the comparison covers trailing line feeds too.
            EXPECT_EQ(runShell(shell, "printf %s " + posixSingleQuoted(text)), text);
        }
    }
}

TEST(SSHOptionLookalikes, FirstNonBlankDashIsAnOption) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"user@host", false},    {"-F/tmp/config@h", true}, {"  -oProxyCommand=x@h", true},
        {"\t\n-E/tmp/log@h", true}, {"user@-host", false},  {"", false},
        {"   ", false},
    };
    for (const auto& [destination, expected] : cases) {
        EXPECT_EQ(looksLikeSSHOption(destination), expected) << "[" << destination << "]";
    }
}

TEST(SSHProgramRequest, LeadingArgumentsThenFixedOptionsThenDestinationThenRemoteWords) {
    const SSHProgram fromTests{"/usr/bin/ssh", {"-F", "/tmp/config"}};
    // Options must come before the destination, since ssh takes the words after it as the remote
    // command. Those words are passed on unchanged, so the caller quotes them beforehand, as
    // 'true' is here. With 15-second probes and 8 allowed misses, ssh drops a silent connection
    // after about 120 seconds.
    const ProcessRequest request = fromTests.remoteShellRequest("me@box", {"zsh", "-lc", "'true'"});
    EXPECT_EQ(request.executable, "/usr/bin/ssh");
    EXPECT_EQ(request.arguments,
              (std::vector<std::string>{"-F", "/tmp/config", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o",
                                        "ServerAliveInterval=15", "-o", "ServerAliveCountMax=8", "me@box", "zsh", "-lc",
                                        "'true'"}));
    EXPECT_EQ(SSHProgram{}.executable, "/usr/bin/ssh");
    EXPECT_TRUE(SSHProgram{}.leadingArguments.empty());
}

}  // namespace
}  // namespace harbinode
