/*
 * Fixes the ssh command lines offered for handing work to another Mac, along with their titles,
 * explanations and approval flags. A target text and an authentication mode go into forTarget,
 * which trims and checks the target and then places it, quoted, in four commands. Expected text is
 * compared exactly because a user would run these lines in a shell. JSON reading is a separate
 * route that restores a set without checking its target.
 */
#include "HarbinodeCore/Capabilities/HandoffCommands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

const std::string kOptions =
    "-o ConnectTimeout=15 -o ServerAliveInterval=15 -o ServerAliveCountMax=8 -o TCPKeepAlive=yes";

TEST(HandoffCommandSet, FourLinesForUserAtHost) {
    const auto set = HandoffCommandSet::forTarget("user@host", SSHAuthenticationMode::keychainOpenSSH);
    EXPECT_EQ(set.target, "user@host");
    EXPECT_EQ(set.authenticationMode, SSHAuthenticationMode::keychainOpenSSH);
    // Order counts, since other tests pick commands by index. The two entries with -tt force a
    // terminal, which the sudo prompt and the login shell need. Single quotes stop the local shell
    // from expanding ${SHELL:-/bin/zsh}, so it is resolved on the remote Mac.
    const std::vector<HandoffCommand> expected = {
        {"inspect", "Check the other Mac", "Read-only check of Apple tools, GC, Beads, tmux, and Tailscale.",
         "ssh -o ConnectTimeout=15 -o ServerAliveInterval=15 -o ServerAliveCountMax=8 -o TCPKeepAlive=yes 'user@host' "
         "'uname -a; command -v git xcodebuild simctl gc bd dolt tmux ghostty tailscale dcg || true'",
         false},
        {"approve-admin", "Approve this Mac",
         "Opens the normal macOS password prompt on the other Mac. Harbinode never sees the password.",
         "ssh -tt " + kOptions + " 'user@host' 'sudo -v'", true},
        {"connection-status", "Show connection",
         "Confirms the Tailscale identity and current account without changing anything.",
         "ssh " + kOptions + " 'user@host' 'tailscale status --self 2>/dev/null || true; sw_vers; id'", false},
        {"remote-shell", "Open remote shell",
         "Opens a normal interactive shell on the verified Mac. Review the host before connecting.",
         "ssh -tt " + kOptions + " 'user@host' 'exec ${SHELL:-/bin/zsh} -l'", true},
    };
    // A wrong count must end the test, since the loop indexes both lists by the expected size.
    ASSERT_EQ(set.commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(set.commands[i], expected[i]) << expected[i].id;
}

TEST(HandoffCommandSet, ModesDifferOnlyInTheApprovalExplanation) {
    const auto keychain = HandoffCommandSet::forTarget("a@b", SSHAuthenticationMode::keychainOpenSSH);
    // Left non-const so the two fields that may differ can be overwritten with the keychain
    // values. Comparing the whole sets afterwards catches a difference anywhere else.
    auto tailscale = HandoffCommandSet::forTarget("a@b", SSHAuthenticationMode::tailscaleSSH);
    EXPECT_EQ(tailscale.commands[1].explanation, "Uses the approved Tailscale SSH policy; no private key is copied.");
    tailscale.commands[1].explanation = keychain.commands[1].explanation;
    tailscale.authenticationMode = SSHAuthenticationMode::keychainOpenSSH;
    EXPECT_EQ(tailscale, keychain);
}

TEST(HandoffCommandSet, TargetIsTrimmedAndQuoted) {
    const auto set = HandoffCommandSet::forTarget("  user@host:2222\n", SSHAuthenticationMode::keychainOpenSSH);
    EXPECT_EQ(set.target, "user@host:2222");
    // The pattern includes the quotes and the start of the next quoted word, so the port stays
    // inside the target argument and the remote command follows directly after it.
    for (const auto& command : set.commands)
        EXPECT_NE(command.command.find(" 'user@host:2222' '"), std::string::npos) << command.command;
    // Trimming also covers Unicode white space, here a line separator in front and a no-break
    // space behind.
    EXPECT_EQ(HandoffCommandSet::forTarget("\u2028a@b\u00a0", SSHAuthenticationMode::tailscaleSSH).target, "a@b");
}

// A target needs an "@" and permitted characters, but either side of it may be empty and it may
// occur more than once. Trimming comes first, so " -u@h" is judged as "-u@h" and refused for its
// dash, while white space inside the text is refused outright.
TEST(HandoffCommandSet, TargetRule) {
    for (const char* ok : {"@", "user@", "@host", "a@b@c", "u_1.x@h-2.local:22"})
        EXPECT_NO_THROW(HandoffCommandSet::forTarget(ok, SSHAuthenticationMode::keychainOpenSSH)) << ok;
    // A leading "-" would reach ssh as an option.
    for (const char* bad : {"", "   ", "\n", "host", "user@host; rm", "user@host;x", "user @host", "user@ho st",
                            "'user@host'", "user@h\u00e9st", "-oProxyCommand=sh@x", "-@host", " -u@h", "u@h\r\nx"}) {
        // Caught by hand because both the error kind and its message are checked.
        try {
            (void)HandoffCommandSet::forTarget(bad, SSHAuthenticationMode::keychainOpenSSH);
            // Records a failure without leaving the loop, so the remaining targets are still
            // tried.
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const HandoffCommandError& error) {
            EXPECT_EQ(error.kind(), HandoffCommandError::Kind::invalidTarget);
            const std::string text = error.what();
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix check. The example inside the brackets is left open.
            EXPECT_EQ(text.rfind("Enter a target as user@host (for example ", 0), 0u);
            EXPECT_EQ(text.substr(text.size() - 2), ").");
        }
    }
}

TEST(HandoffCommandSet, ApprovalFlagsAndJson) {
    const auto set = HandoffCommandSet::forTarget("a@b", SSHAuthenticationMode::keychainOpenSSH);
    std::vector<std::string> needApproval;
    for (const auto& command : set.commands)
        if (command.requiresOwnerApproval) needApproval.push_back(command.id);
    // Ids are collected in set order, so this fixes their sequence as well as which commands need
    // approval.
    EXPECT_EQ(needApproval, (std::vector<std::string>{"approve-admin", "remote-shell"}));

    EXPECT_EQ(HandoffCommandSet::fromJson(set.toJson()), set);
    // The first 50 characters end just inside the third key, enough to fix the order of id, title
    // and explanation.
    EXPECT_EQ(writeJson(set.commands[0].toJson()).substr(0, 50), R"({"id":"inspect","title":"Check the other Mac","exp)");
    // Reading applies no rule.
    const auto read = HandoffCommandSet::fromJson(
        parseJson(R"({"target":"no at","authenticationMode":"tailscaleSSH","commands":[]})"));
    // forTarget would refuse this text because it has no "@", so callers cannot take a decoded
    // set's target as checked. The authentication mode must still be a known name, as the next
    // check shows.
    EXPECT_EQ(read.target, "no at");
    EXPECT_THROW(HandoffCommandSet::fromJson(parseJson(R"({"target":"a@b","authenticationMode":"x","commands":[]})")),
                 JsonDecodeError);
}

TEST(SSHAuthenticationMode, RawValues) {
    EXPECT_EQ(sshAuthenticationModeFromRaw("keychainOpenSSH"), SSHAuthenticationMode::keychainOpenSSH);
    EXPECT_EQ(sshAuthenticationModeFromRaw("tailscaleSSH"), SSHAuthenticationMode::tailscaleSSH);
    // Matching is case sensitive, and an unknown name gives an empty optional; the JSON reader
    // above turns the same situation into an exception.
    EXPECT_FALSE(sshAuthenticationModeFromRaw("KeychainOpenSSH").has_value());
    EXPECT_EQ(rawValue(SSHAuthenticationMode::tailscaleSSH), "tailscaleSSH");
}

}  // namespace
}  // namespace harbinode
