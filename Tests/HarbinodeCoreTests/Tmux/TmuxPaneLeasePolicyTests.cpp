/*
 * Checks when a pane may receive an operation, judged by the command running in it. The name must
 * equal a listed shell exactly; otherwise the answer is busy and carries the name unchanged.
 */
#include "HarbinodeCore/Tmux/TmuxPaneLeasePolicy.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

TEST(TmuxPaneLeasePolicy, ReadyShells) {
    const TmuxPaneLeasePolicy policy;
    const auto list = TmuxOperation::listDirectory("/tmp");
    EXPECT_EQ(policy.readiness("zsh", list), TmuxPaneReadiness::ready());
    EXPECT_EQ(policy.readiness("vim", list), TmuxPaneReadiness::busy("vim"));
    EXPECT_EQ(policy.readiness("Zsh", list), TmuxPaneReadiness::busy("Zsh"));
    EXPECT_EQ(policy.readiness("-zsh", list), TmuxPaneReadiness::busy("-zsh"));
    EXPECT_EQ(policy.readiness("zsh\n", list), TmuxPaneReadiness::busy("zsh\n"));
    // send and interrupt are ready even while vim runs, because they do not need a shell prompt.
    EXPECT_EQ(policy.readiness("vim", TmuxOperation::send("x")), TmuxPaneReadiness::ready());
    EXPECT_EQ(policy.readiness("vim", TmuxOperation::interrupt()), TmuxPaneReadiness::ready());
    EXPECT_EQ(TmuxPaneLeasePolicy::defaultReadiness("fish", list), TmuxPaneReadiness::ready());
    // A list passed in replaces the default one, so "zsh" becomes busy.
    const TmuxPaneLeasePolicy custom({"nu"});
    EXPECT_EQ(custom.readiness("nu", list), TmuxPaneReadiness::ready());
    EXPECT_EQ(custom.readiness("zsh", list), TmuxPaneReadiness::busy("zsh"));
}

}  // namespace
}  // namespace harbinode
