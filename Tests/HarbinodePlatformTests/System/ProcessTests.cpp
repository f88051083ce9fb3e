/*
 * Runs small system programs through SystemProcessRunner and checks what ProcessResult reports. A
 * request chooses where the three standard streams go, how much output is kept, which environment
 * and folder apply and how long the child may run. The result keeps apart a child that could not
 * be launched, one that exited with a status and one that a signal ended. Several tests use more
 * data than a pipe holds or a child that outlasts its time, since a runner that reads, writes and
 * waits in the wrong order would hang there.
 */
#include "HarbinodePlatform/System/Process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;

ProcessRequest shell(const std::string& script) {
    ProcessRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", script};
    return request;
}

ProcessResult run(const ProcessRequest& request) { return SystemProcessRunner().run(request); }

TEST(ProcessRunner, CapturesOutputAndExitStatus) {
    ProcessRequest echo;
    echo.executable = "/bin/echo";
    // These reach echo without a shell in between: the blank does not split the second argument
    // and `$HOME;|` is printed as it stands.
    echo.arguments = {"hello", "two words", "$HOME;|"};
    const auto result = run(echo);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "hello two words $HOME;|\n");
    EXPECT_FALSE(result.outputTruncated);

    const auto failed = run(shell("exit 3"));
    EXPECT_TRUE(failed.launched);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_FALSE(failed.succeeded());

    const auto signalled = run(shell("kill -TERM $$"));
    EXPECT_TRUE(signalled.launched);
    EXPECT_FALSE(signalled.exited);
    EXPECT_EQ(signalled.signal, SIGTERM);
    EXPECT_FALSE(signalled.timedOut);
}

TEST(ProcessRunner, RoutesStandardError) {
    const std::string script = "echo out; echo err >&2";
    auto request = shell(script);

    request.stderrMode = StderrMode::null;
    auto result = run(request);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "");

    request.stderrMode = StderrMode::capture;
    result = run(request);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");

    // Both streams now go to one destination, so the order in which the shell wrote them is kept.
    request.stderrMode = StderrMode::toStdout;
    result = run(request);
    EXPECT_EQ(result.output, "out\nerr\n");

    request.stdoutMode = StdoutMode::null;
    request.stderrMode = StderrMode::capture;
    result = run(request);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errorOutput, "err\n");

    // The 100000 bytes exceed the usual 64 KiB pipe buffer on Linux, so the shell gets to `echo
    // fine` only if stderr is drained beyond the 10 bytes that are kept.
    auto noisy = shell("head -c 100000 /dev/zero >&2; echo fine");
    noisy.stderrMode = StderrMode::capture;
    noisy.outputLimit = 10;
    result = run(noisy);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.errorOutput.size(), 10u);  // the same limit holds for captured stderr
    EXPECT_EQ(result.output, "fine\n");
}

TEST(ProcessRunner, StdoutToStderrNeverReachesOurStdout) {
    // Point our stderr at a file for the duration, and check where the child's stdout went.
    char path[] = "/tmp/harbinode-stderr-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int savedStderr = dup(2);
    dup2(file, 2);
    auto request = shell("echo to-our-stderr");
    request.stdoutMode = StdoutMode::toStderr;
    const auto result = run(request);
    dup2(savedStderr, 2);
    close(savedStderr);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "");
    char buffer[64] = {};
    // The child's writes moved the file offset that all duplicates of the descriptor share, so the
    // text is read from offset 0 explicitly.
    const ssize_t got = pread(file, buffer, sizeof buffer - 1, 0);
    close(file);
    unlink(path);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "to-our-stderr\n");
}

TEST(ProcessRunner, TruncatesLargeOutputAndStillReaps) {
    auto request = shell("head -c 5000000 /dev/zero; exit 7");
    request.outputLimit = 1000;
    const auto result = run(request);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 7);  // the child ran to the end: the rest was drained
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_TRUE(result.outputTruncated);

    request = shell("printf 12345");
    // Output of exactly the limit is complete; truncation is reported only when there are more
    // bytes.
    request.outputLimit = 5;
    const auto exact = run(request);
    EXPECT_EQ(exact.output, "12345");
    EXPECT_FALSE(exact.outputTruncated);
}

TEST(ProcessRunner, KeepsTheNewestOutputWhenAsked) {
    // 3 MB of numbered lines: the newest 1000 bytes must be the true end of the stream.
    auto request = shell("seq 1 400000; exit 3");
    request.outputLimit = 1000;
    request.keepNewestOutput = true;
    const auto result = run(request);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(result.outputTruncated);
    ASSERT_EQ(result.output.size(), 1000u);
    // The last two lines have 6 digits and a line break each, 2 x 7 = 14 bytes.
    EXPECT_EQ(result.output.substr(result.output.size() - 14), "399999\n400000\n");

    request = shell("printf 12345");
    request.outputLimit = 5;
    request.keepNewestOutput = true;
    const auto exact = run(request);
    EXPECT_EQ(exact.output, "12345");
    EXPECT_FALSE(exact.outputTruncated);
}

TEST(ProcessRunner, TimeoutKillsTheChild) {
    // Each script defeats a different shortcut: the first keeps stdout open in silence, the second
    // closes it, so end of output comes long before the end of the child, and the third writes
    // without pause, so the deadline must be checked while data keeps arriving.
    for (const char* script : {"sleep 30", "exec >&-; sleep 30", "while :; do echo spam; done"}) {
        SCOPED_TRACE(script);
        auto request = shell(script);
        request.timeout = 300ms;
        request.outputLimit = 100;
        const auto started = std::chrono::steady_clock::now();
        const auto result = run(request);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_TRUE(result.launched);
        EXPECT_TRUE(result.timedOut);
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, SIGKILL);
    }
    auto quick = shell("echo done");
    quick.timeout = 10s;
    const auto result = run(quick);
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, "done\n");
}

TEST(ProcessRunner, DescendantHoldingThePipeDoesNotHoldUs) {
    // The background sleep keeps stdout open after the shell has exited.
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(shell("sleep 20 & echo $!"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(result.succeeded());
    const int descendant = std::atoi(result.output.c_str());
    // The number is the background sleep's process id, printed through `$!`. atoi gives 0 for text
    // without a number, and kill with 0 or -1 would signal whole sets of processes, so the id is
    // checked first.
    ASSERT_GT(descendant, 1) << result.output;
    kill(descendant, SIGKILL);
}

TEST(ProcessRunner, ReportsLaunchFailures) {
    ProcessRequest missing;
    missing.executable = "/nonexistent/harbinode-program";
    auto result = run(missing);
    EXPECT_FALSE(result.launched);
    EXPECT_NE(result.launchError.find("No such file"), std::string::npos) << result.launchError;
    EXPECT_FALSE(result.succeeded());

    ProcessRequest relative;
    relative.executable = "sh";  // no PATH search
    EXPECT_FALSE(run(relative).launched);

    auto badFolder = shell("pwd");
    badFolder.workingDirectory = "/nonexistent/folder";
    result = run(badFolder);
    EXPECT_FALSE(result.launched);
    EXPECT_FALSE(result.launchError.empty());
}

TEST(ProcessRunner, StdinDataRoundTripsThroughCat) {
    ProcessRequest cat;
    cat.executable = "/bin/cat";
    cat.stdinMode = StdinMode::data;
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
    data += std::string("\0binary\xff", 8);
    cat.stdinData = data;
    // The limit equals the input, 300000 + 8 bytes, so that cat's copy is kept whole. The extra
    // bytes include a NUL and 0xff, which text handling might drop.
    cat.outputLimit = data.size();
    auto result = run(cat);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, data);  // larger than a pipe buffer both ways: no deadlock

    cat.stdinData = "";
    EXPECT_EQ(run(cat).output, "");

    cat.stdinMode = StdinMode::null;
    result = run(cat);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "");

    // A child that never reads its input must not hang or kill us with SIGPIPE.
    ProcessRequest ignores;
    ignores.executable = "/bin/true";
    ignores.stdinMode = StdinMode::data;
    // 4 MiB do not fit into an ordinary pipe buffer, so the runner still has data to write when
    // the child ends and meets a broken pipe.
    ignores.stdinData = std::string(4 << 20, 'x');
    EXPECT_TRUE(run(ignores).succeeded());
}

TEST(ProcessRunner, EnvironmentAndWorkingDirectory) {
    ProcessRequest env;
    env.executable = "/usr/bin/env";
    // The child gets exactly these variables, with nothing from the parent; the map's key order
    // makes the output predictable.
    env.environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(run(env).output, "A=1\nB=two words\n");

    setenv("HARBINODE_TEST_MARKER", "present", 1);
    // Without an environment in the request the child inherits the parent's, marker included.
    env.environment.reset();
    EXPECT_NE(run(env).output.find("HARBINODE_TEST_MARKER=present\n"), std::string::npos);
    EXPECT_EQ(currentEnvironment().at("HARBINODE_TEST_MARKER"), "present");
    unsetenv("HARBINODE_TEST_MARKER");

    auto pwd = shell("pwd");
    pwd.workingDirectory = "/tmp";
    EXPECT_EQ(run(pwd).output, "/tmp\n");
}

TEST(ProcessRunner, ChildGetsOnlyStandardDescriptorsAndDefaultSigpipe) {
    // F_DUPFD takes the lowest free number from 50 up and leaves close-on-exec off, so the runner
    // itself must keep it from the child.
    const int leaked = fcntl(STDIN_FILENO, F_DUPFD, 50);  // deliberately inheritable
    ASSERT_GE(leaked, 50);
    ProcessRequest list;
    list.executable = "/bin/ls";
    list.arguments = {"/proc/self/fd"};
    const auto result = run(list);
    close(leaked);
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");  // 3 is the folder ls itself is listing

    // We ignore SIGPIPE; a child such as "yes | head" relies on the default again.
    ProcessRequest status;
    status.executable = "/bin/grep";
    status.arguments = {"^SigIgn", "/proc/self/status"};
    const std::string line = run(status).output;
    ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
    // The mask starts after the 8 characters of `SigIgn:` and the tab. It is hexadecimal with
    // signal n at bit n - 1; for SIGPIPE, 13 on Linux, that is 0x1000.
    const unsigned long long ignored = std::strtoull(line.c_str() + 8, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

TEST(ProcessRunner, RunsConcurrently) {
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(6);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The vector has its final size before the threads start and each thread writes one
        // element of its own, so no lock is needed. The index is captured by value because the
        // loop goes on changing it.
        threads.emplace_back([&, i] {
            auto request = shell("echo " + std::to_string(i));
            outputs[i] = run(request).output;
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace harbinode
