/*
 * Checks how the machine's display name is found: environmentFileValue picks one key out of
 * shell-style assignments, and localizedHostName takes the pretty name from such a file or falls
 * back to the kernel's host name. The fallback covers an unset or empty name and a path that is
 * missing, a folder or a FIFO.
 */
#include "HarbinodePlatform/System/HostName.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::ScratchFolder;
using testing::writeWholeFile;

std::string kernelHostName() {
    // The buffer is zeroed and its last byte held back, because gethostname need not terminate a
    // name it has cut short.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST(EnvironmentFile, ReadsValuesAsTheSystemWritesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> value;
    };
    // nullopt means that the key is not assigned, while an assignment with nothing after the sign
    // gives an empty string. Inside double quotes a backslash disappears only before certain
    // characters: \" and \$ lose it, but \n stays as a backslash and an n.
    const std::vector<Case> cases = {
        {"double quotes", "PRETTY_HOSTNAME=\"Ada's Laptop\"\n", "Ada's Laptop"},
        {"single quotes keep backslashes", "PRETTY_HOSTNAME='a\\b \"c\"'\n", "a\\b \"c\""},
        {"bare value, trailing blanks dropped", "PRETTY_HOSTNAME=studio   \n", "studio"},
        {"blanks around the equals sign", "  PRETTY_HOSTNAME =  studio\n", "studio"},
        {"escapes inside double quotes", R"(PRETTY_HOSTNAME="say \"hi\" \$HOME \n")" "\n", "say \"hi\" $HOME \\n"},
        {"escaped blank in a bare value", "PRETTY_HOSTNAME=big\\ box\n", "big box"},
        {"quoted parts join", "PRETTY_HOSTNAME=\"a b\"'c'd\n", "a bcd"},
        {"quoted trailing blanks stay", "PRETTY_HOSTNAME=\"pad  \"\n", "pad  "},
        {"continued line", "PRETTY_HOSTNAME=\"one\\\ntwo\"\n", "onetwo"},
        {"last assignment wins", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"no line break at the end", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Zoë's Mac\"", "Zoë's Mac"},
        {"empty value", "PRETTY_HOSTNAME=\n", ""},
        {"comments and other keys", "# PRETTY_HOSTNAME=commented\n;PRETTY_HOSTNAME=x\nCHASSIS=laptop\n", std::nullopt},
        {"a key that only starts alike", "PRETTY_HOSTNAME_OLD=old\nXPRETTY_HOSTNAME=x\n", std::nullopt},
        {"a key without a value", "PRETTY_HOSTNAME\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environmentFileValue(c.text, "PRETTY_HOSTNAME"), c.value) << c.name;
    }
}

TEST(LocalizedHostName, PrettyNameWhenSetElseTheKernelName) {
    ScratchFolder folder;
    const std::string file = folder.file("machine-info");
    const std::string kernel = kernelHostName();
    ASSERT_FALSE(kernel.empty());

    writeWholeFile(file, "PRETTY_HOSTNAME=\"Build Box \xe2\x80\x94 Desk\"\nICON_NAME=computer-desktop\n");
    EXPECT_EQ(localizedHostName(file), "Build Box \xe2\x80\x94 Desk");

    // The first two texts do assign the key, yet an empty name is no use for display, so it counts
    // as unset here.
    for (const std::string& unset : {std::string("PRETTY_HOSTNAME=\n"), std::string("PRETTY_HOSTNAME=''\n"),
                                     std::string("ICON_NAME=computer\n"), std::string("\x01\x02 not a file of keys")}) {
        writeWholeFile(file, unset);
        EXPECT_EQ(localizedHostName(file), kernel) << unset;
    }
    EXPECT_EQ(localizedHostName(folder.file("missing")), kernel);
    EXPECT_EQ(localizedHostName(folder.path()), kernel) << "a folder is no file";

    // A FIFO is not waited on.
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no writer, so a blocking open for reading would hang the test.
    EXPECT_EQ(localizedHostName(fifo), kernel);
}

}  // namespace
}  // namespace harbinode
