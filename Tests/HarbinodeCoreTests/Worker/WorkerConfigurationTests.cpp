// The agent's two lookups in its data folder.
#include "HarbinodeCore/Worker/WorkerConfiguration.hpp"
#include "Support/BoundedFifo.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::BoundedFifo;
using testing::ScratchFolder;
using testing::writeWholeFile;

// The file holds a valid id during the whole loop. An empty result for a bad environment value
// therefore proves that load does not fall back to the file.
TEST(WorkerRuntimeIdentityTest, EnvironmentDecidesAloneOtherwiseTheTrimmedFile) {
    ScratchFolder scratch;
    std::string file = scratch.file("worker-id");
    writeWholeFile(file, "worker-b\n");
    struct Case {
        const char* label;
        std::optional<std::string> environment;
        std::optional<std::string> expected;
    };
    // Only the file's text is trimmed: the newline after worker-b goes away, but the blank before
    // mac-c makes that value invalid. An empty environment value counts as set. The limit is 64
    // characters, and the first may not be a dot.
    for (const Case& c : {Case{"file, newline trimmed", std::nullopt, "worker-b"},
                          Case{"environment wins", "mac-c", "mac-c"}, Case{"empty environment", "", std::nullopt},
                          Case{"untrimmed environment", " mac-c", std::nullopt},
                          Case{"64 characters", std::string(64, 'a'), std::string(64, 'a')},
                          Case{"65 characters", std::string(65, 'a'), std::nullopt},
                          Case{"leading dot", ".mac", std::nullopt}}) {
        EXPECT_EQ(WorkerRuntimeIdentity::load(c.environment, file), c.expected) << c.label;
    }
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, scratch.file("missing")), std::nullopt);
    // Trimming leaves 65 characters, so the length limit holds for the file as well.
    writeWholeFile(file, std::string(65, 'a') + "\n");
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, file), std::nullopt);
    // The byte 0xff cannot occur in valid UTF-8.
    writeWholeFile(file, "bad\xff\n");
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, file), std::nullopt);
}

// Each of the three files isolates one condition: tmux meets them all, tmux-next is executable but
// wrongly named, and plain/tmux has the right name without the execute bit.
TEST(WorkerToolConfigurationTest, OnlyAnAbsoluteExecutableWithTheExpectedName) {
    ScratchFolder scratch;
    std::string tmux = scratch.file("bin/tmux");
    std::string other = scratch.file("bin/tmux-next");
    std::string plain = scratch.file("plain/tmux");
    for (const auto& path : {tmux, other, plain}) writeWholeFile(path, "#!/bin/sh\n");
    ::chmod(tmux.c_str(), 0755);
    ::chmod(other.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    std::string config = scratch.file("tmux-path");
    struct Case {
        std::string contents;
        std::optional<std::string> expected;
    };
    // The first row also shows that blanks and the newline around the path are trimmed. The others
    // fail for a relative path, a wrong name, a missing execute bit and a file that does not
    // exist.
    for (const Case& c : {Case{"  " + tmux + "\n", tmux}, Case{"tmux\n", std::nullopt}, Case{other, std::nullopt},
                          Case{plain, std::nullopt}, Case{scratch.file("bin/missing/tmux"), std::nullopt}}) {
        writeWholeFile(config, c.contents);
        EXPECT_EQ(WorkerToolConfiguration::executableURL(config, "tmux"), c.expected) << c.contents;
    }
    // Here the configuration file itself is missing, which gives an empty result and no exception.
    EXPECT_EQ(WorkerToolConfiguration::executableURL(scratch.file("absent"), "tmux"), std::nullopt);
}

TEST(WorkerConfigurationFiles, OnlyRegularFilesAreReadAndAFifoIsNeverWaitedFor) {
    ScratchFolder scratch;
    const std::string tmux = scratch.file("bin/tmux");
    writeWholeFile(tmux, "#!/bin/sh\n");
    ::chmod(tmux.c_str(), 0755);
    writeWholeFile(scratch.file("real/worker-id"), "worker-b\n");
    writeWholeFile(scratch.file("real/tmux-path"), tmux + "\n");
    // Asserted first, because the links below point at these two files. Once both are known to
    // load, a later empty result can only come from the kind of file, not from its contents.
    ASSERT_EQ(WorkerRuntimeIdentity::load(std::nullopt, scratch.file("real/worker-id")), "worker-b");
    ASSERT_EQ(WorkerToolConfiguration::executableURL(scratch.file("real/tmux-path"), "tmux"), tmux);

    // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that simply
    // opened the path could hang. The steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    {
        const BoundedFifo workerID(scratch.file("fifo-worker-id"));
        const BoundedFifo tmuxPath(scratch.file("fifo-tmux-path"));
        EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, workerID.path()), std::nullopt);
        EXPECT_EQ(WorkerToolConfiguration::executableURL(tmuxPath.path(), "tmux"), std::nullopt);
    }
    // Taken after the inner block, so the time to tear down both FIFOs counts too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // A link counts as missing, whatever it points at.
    std::filesystem::create_symlink(scratch.file("real/worker-id"), scratch.file("link-worker-id"));
    std::filesystem::create_symlink(scratch.file("real/tmux-path"), scratch.file("link-tmux-path"));
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, scratch.file("link-worker-id")), std::nullopt);
    EXPECT_EQ(WorkerToolConfiguration::executableURL(scratch.file("link-tmux-path"), "tmux"), std::nullopt);
    // The environment's worker id needs no file.
    EXPECT_EQ(WorkerRuntimeIdentity::load("worker-c", scratch.file("link-worker-id")), "worker-c");
}

}  // namespace
}  // namespace harbinode
