/*
 * Checks that currentLoginName follows the effective user id and not the environment, using a
 * forked child that switches to another account.
 */
#include "HarbinodePlatform/System/LoginName.hpp"

#include "Support/RequireOrSkip.hpp"
#include "Support/SshdServer.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harbinode {
namespace {

TEST(LoginName, IsTheNameOfTheEffectiveUser) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(currentLoginName(), std::string(entry->pw_name));

    // Another account's process gets that account's name, whatever $USER says.
    HARBINODE_REQUIRE_OR_SKIP(harbinode::testing::sshdUnavailableReason());
    const auto account = harbinode::testing::lookUpTestAccount();
    ASSERT_TRUE(account);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("USER", "root", 1);
        ::setenv("LOGNAME", "root", 1);
        // The group is changed first, because after setuid the process no longer has the right to
        // do so. Status 3 marks a failed switch, apart from 1 for a wrong name, and _exit keeps
        // the child from running the test program's exit handlers.
        if (::setgid(account->gid) != 0 || ::setuid(account->uid) != 0) ::_exit(3);
        ::_exit(currentLoginName() == account->name ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace harbinode
