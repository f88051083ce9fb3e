// terminal-open and resource-open in-process against a recording HTTP server: the order in which options
// are read, the approval flag, what is posted, and how the worker's answer is printed.
#include "HarbinodeCore/Worker/ResourceOpening.hpp"
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"
#include "Support/HTTPTestServer.hpp"
#include "Support/ScratchFolder.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::kPaneError;
using testing::kInvalidResponse;
using testing::HTTPTestReply;
using testing::HTTPTestServer;
using testing::runTool;
using testing::ScratchFolder;
using testing::ToolRun;

std::string terminalReply(TmuxCommandState state, const std::string& message) {
    return writeJson(TerminalSurfaceAcknowledgement{TerminalSurface::iTerm2, state, message, nowTimestamp()}.toJson(
        DateForm::iso8601));
}

std::string resourceReply(const std::string& url, bool opened, const std::string& message) {
    return writeJson(ResourceOpenReceipt{url, opened, message, nowTimestamp()}.toJson(DateForm::number));
}

TEST(TerminalOpenCommand, ChecksEndpointThenApprovalThenSessionThenWindow) {
    ScratchFolder home;
    HTTPTestServer worker;
    const std::string url = worker.url("/terminal");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;  // "usage": the usage text on standard output
    };
    const std::vector<Case> cases = {
        {"no endpoint", {"--approved", "--session", "s", "--window", "w"}, 2, "usage"},
        {"endpoint of another scheme before the approval", {"--endpoint", "ftp://127.0.0.1/terminal"}, 2, "usage"},
        {"no approval", {"--endpoint", url, "--session", "s", "--window", "w"}, 2,
         "harbinode: owner approval flag is required to open a remote terminal\n"},
        {"approval before the session is read", {"--endpoint", url}, 2,
         "harbinode: owner approval flag is required to open a remote terminal\n"},
        {"no session", {"--endpoint", url, "--approved", "--window", "w"}, 2, "usage"},
        {"bad session before the window is read", {"--endpoint", url, "--approved", "--session", "bad name"}, 1,
         kPaneError},
        {"no window", {"--endpoint", url, "--approved", "--session", "s"}, 2, "usage"},
        {"bad window", {"--endpoint", url, "--approved", "--session", "s", "--window", "w;rm"}, 1, kPaneError},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"terminal-open"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(args, home.path());
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.err == "usage") {
            EXPECT_EQ(run.out.rfind("harbinode export --output PATH\n", 0), 0u) << c.name;
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
        }
    }
    EXPECT_TRUE(worker.requests().empty());
}

TEST(TerminalOpenCommand, PostsTheFixedITermRequestAndPrintsEveryAnswer) {
    ScratchFolder home;
    HTTPTestServer worker;
    struct Case {
        HTTPTestReply reply;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {HTTPTestReply::ok(terminalReply(TmuxCommandState::completed, "iTerm2 opened for the named tmux target.")), 0,
         "completed: iTerm2 opened for the named tmux target.\n", ""},
        {HTTPTestReply::ok(terminalReply(TmuxCommandState::blocked, "Owner approval is required.")), 0,
         "blocked: Owner approval is required.\n", ""},
        {HTTPTestReply::ok(terminalReply(TmuxCommandState::failed, "no\x1b]0;title\x07\nfaked: line")), 0,
         "failed: no\\x1b]0;title\\x07\\x0afaked: line\n", ""},
        {HTTPTestReply::withStatus(500, terminalReply(TmuxCommandState::completed, "x")), 1, "", kInvalidResponse},
        {HTTPTestReply::withStatus(302), 1, "", kInvalidResponse},
        {HTTPTestReply::ok("{\"state\":\"completed\"}"), 1, "", "(decode)"},
    };
    for (const auto& c : cases) {
        worker.answer(c.reply);
        const ToolRun run = runTool({"terminal-open", "--endpoint", worker.url("/terminal?x=1"), "--approved",
                                     "--session", "build", "--window", "main"},
                                    home.path());
        EXPECT_EQ(run.status, c.status) << c.out;
        EXPECT_EQ(run.out, c.out);
        if (c.err == "(decode)") {
            EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
    const auto requests = worker.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/terminal?x=1") << "the endpoint is posted to unchanged";
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(parseJson(request.body),
                  parseJson(R"({"surface":"iterm2","pane":{"session":{"value":"build"},"window":{"value":"main"}},)"
                            R"("requiresOwnerApproval":true,"approved":true})"));
    }
}

TEST(ResourceOpenCommand, RefusesBeforeSendingAndPrintsTheReceipt) {
    ScratchFolder home;
    HTTPTestServer worker;
    const std::string url = worker.url("/resource-open");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> refusals = {
        {"no approval", {"--endpoint", url, "--url", "https://example.com"}, 2,
         "harbinode: owner approval flag is required to open a remote resource\n"},
        {"approval before the URL is read", {"--endpoint", url}, 2,
         "harbinode: owner approval flag is required to open a remote resource\n"},
        {"no URL", {"--endpoint", url, "--approved"}, 2, "usage"},
        {"not a URL", {"--endpoint", url, "--approved", "--url", "https://exa mple.com"}, 2, "usage"},
        {"user and password", {"--endpoint", url, "--approved", "--url", "https://owner:secret@example.com/a"}, 1,
         "harbinode: The requested app or web URL is invalid.\n"},
        {"user alone", {"--endpoint", url, "--approved", "--url", "https://owner@example.com/a"}, 1,
         "harbinode: The requested app or web URL is invalid.\n"},
        {"no host", {"--endpoint", url, "--approved", "--url", "https:///a"}, 1,
         "harbinode: The requested app or web URL is invalid.\n"},
        {"no scheme", {"--endpoint", url, "--approved", "--url", "example.com/a"}, 1,
         "harbinode: The requested app or web URL is invalid.\n"},
        {"another scheme", {"--endpoint", url, "--approved", "--url", "file:///etc/passwd"}, 1, "(scheme)"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args = {"resource-open"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(args, home.path());
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.err == "usage") {
            EXPECT_EQ(run.out.rfind("harbinode export --output PATH\n", 0), 0u) << c.name;
        } else if (c.err == "(scheme)") {
            EXPECT_NE(run.err.find("file"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
        }
    }
    EXPECT_TRUE(worker.requests().empty()) << "nothing is sent before the request is valid";

    struct Answer {
        HTTPTestReply reply;
        int status;
        std::string out;
        std::string err;
    };
    const std::string address = "https://example.com/a/b?c=1&d=/e";
    const std::vector<Answer> answers = {
        {HTTPTestReply::ok(resourceReply(address, true, "Opened by macOS.")), 0,
         "opened: Opened by macOS. [" + address + "]\n", ""},
        {HTTPTestReply::ok(resourceReply(address, false, "macOS could not open the requested resource.")), 0,
         "blocked: macOS could not open the requested resource. [" + address + "]\n", ""},
        {HTTPTestReply::ok(resourceReply(address, false, "\x1b[2Jgone\r")), 0,
         "blocked: \\x1b[2Jgone\\x0d [" + address + "]\n", ""},
        {HTTPTestReply::withStatus(404), 1, "", kInvalidResponse},
    };
    for (const auto& a : answers) {
        worker.answer(a.reply);
        const ToolRun run = runTool({"resource-open", "--endpoint", url, "--url", address, "--approved"}, home.path());
        EXPECT_EQ(run.status, a.status);
        EXPECT_EQ(run.out, a.out);
        EXPECT_EQ(run.err, a.err);
    }
    const auto requests = worker.requests();
    ASSERT_EQ(requests.size(), answers.size());
    EXPECT_EQ(requests[0].target, "/resource-open");
    EXPECT_EQ(requests[0].body, R"({"url":"https:\/\/example.com\/a\/b?c=1&d=\/e","ownerApproved":true})");
}

}  // namespace
}  // namespace harbinode
