// The fixed ASCII rules (worker id, SSH host, user and agent path) are checked byte by byte; each must
// accept exactly what the whole-text regular expression it stands for accepts.
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Worker/WorkerConfiguration.hpp"
#include "HarbinodeCore/Worker/WorkerIdentityModels.hpp"
#include "HarbinodePlatform/Values/AsciiCharacterSet.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace harbinode {
namespace {

constexpr const char* kAgent = "/home/a/.harbinode/bin/harbinode-agent";

bool makesTarget(const std::string& host, const std::string& user, const std::string& program) {
    try {
        SSHTarget::make(host, 22, user, program, program);
        return true;
    } catch (const SSHCapabilityTransportError&) {
        return false;
    }
}

// Texts near every edge of the rules: first characters, each punctuation mark, lengths at the limits,
// line breaks, NUL, non-ASCII letters and digits, and bytes that are not UTF-8.
std::vector<std::string> names() {
    std::vector<std::string> texts = {"", "a", "Z", "7", "worker-test", "mac.a_b-c", "-a", ".a", "_a", "a-", "a.",
                                      "a_", "a b", " a", "a\n", "a\r", "a\t", "a/b", "a:b", "a@b", "a+b", "a~b",
                                      "[a]", "a^", "a$", "a\\b", std::string("a\0b", 3), std::string(1, '\0'),
                                      "\xC3\xA9", "a\xC3\xA9", "\xEF\xBC\xA1",  // é, fullwidth A
                                      "\xD9\xA1", "a\xE2\x80\xA8",           // Arabic-Indic one, line separator
                                      "a\xC3", "\xFF", "a\x80", "\x7F"};
    for (std::size_t length : {64u, 65u, 81u, 82u, 253u, 254u}) {
        texts.push_back(std::string(length, 'a'));
        texts.push_back("9" + std::string(length - 1, '-'));
    }
    return texts;
}

std::vector<std::string> programPaths() {
    return {"/harbinode-agent", "harbinode-agent", "//harbinode-agent", "/a/harbinode-agent", "/a//harbinode-agent",
            "/a/b/c/harbinode-agent", kAgent, "/A-Z_0.9/harbinode-agent", "/a/harbinode-agent/", "/a/harbinode-agentx",
            "/a/xharbinode-agent", "/a/harbinode_agent", "a/harbinode-agent", "/a b/harbinode-agent",
            "/a:b/harbinode-agent", "/\xC3\xA9/harbinode-agent", "/a\xFF/harbinode-agent", "/a/harbinode-agent\n",
            std::string("/a\0/harbinode-agent", 19), "/harbinode-agent/harbinode-agent", "", "/", "-harbinode-agent",
            "/a/HARBINODE-AGENT"};
}

TEST(AsciiNameRules, AcceptExactlyWhatTheirPatternsAccept) {
    struct Rule {
        const char* name;
        const char* pattern;
        std::vector<std::string> inputs;
        std::function<bool(const std::string&)> accepts;
    };
    const std::vector<Rule> rules = {
        {"worker id", "^[A-Za-z0-9][A-Za-z0-9_.-]{0,80}$", names(),
         [](const std::string& text) { return WorkerID::isValid(text); }},
        {"worker id of the agent", "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$", names(),
         [](const std::string& text) { return WorkerRuntimeIdentity::load(text, "/nonexistent").has_value(); }},
        {"host", "^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$", names(),
         [](const std::string& text) { return makesTarget(text, "alice", kAgent); }},
        {"user", "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$", names(),
         [](const std::string& text) { return makesTarget("worker.local", text, kAgent); }},
        // No "." or ".." folder here: the target refuses those on top of the pattern.
        {"agent path", "^/(?:[A-Za-z0-9._-]+/)*harbinode-agent$", programPaths(),
         [](const std::string& text) { return makesTarget("worker.local", "alice", text); }},
    };
    for (const Rule& rule : rules) {
        int accepted = 0;
        for (const std::string& input : rule.inputs) {
            const bool expected = matchesWholePattern(input, rule.pattern);
            accepted += expected ? 1 : 0;
            EXPECT_EQ(rule.accepts(input), expected) << rule.name << ": \"" << visibleControlCharacters(input) << "\"";
        }
        // The table reaches both answers for every rule.
        EXPECT_GT(accepted, 0) << rule.name;
        EXPECT_LT(accepted, static_cast<int>(rule.inputs.size())) << rule.name;
    }
}

TEST(AsciiCharacterSet, RangesSinglesAndDashesAtTheEnds) {
    constexpr AsciiCharacterSet set("-a-cX_.-");
    for (char c : std::string("-abcX_.")) EXPECT_TRUE(set.contains(c)) << c;
    for (char c : std::string("dAWY`/\x7F")) EXPECT_FALSE(set.contains(c)) << c;
    EXPECT_FALSE(set.contains('\0'));
    EXPECT_FALSE(set.contains(static_cast<char>(0xE1)));  // 'a' + 0x80 must not alias 'a'
    EXPECT_TRUE(set.containsAll(""));
    EXPECT_TRUE(set.containsAll("ab-X"));
    EXPECT_FALSE(set.containsAll("ab\xC3\xA1"));
    static_assert(AsciiCharacterSet("~").contains('~') && !AsciiCharacterSet("~").contains('>'));
}

}  // namespace
}  // namespace harbinode
