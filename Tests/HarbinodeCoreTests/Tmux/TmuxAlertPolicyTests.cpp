#include "HarbinodeCore/Tmux/TmuxAlertPolicy.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

TEST(TmuxAlertPolicy, MapsEverySignalAndItsAbsence) {
    struct Case {
        std::optional<TalkbackSignal> signal;
        TmuxAlertDisposition expected;
    };
    const Case cases[] = {
        {TalkbackSignal::completed, TmuxAlertDisposition::silent},
        {TalkbackSignal::attention, TmuxAlertDisposition::attention},
        // Asking for approval draws attention; it is not a failure.
        {TalkbackSignal::approvalRequired, TmuxAlertDisposition::attention},
        {TalkbackSignal::failed, TmuxAlertDisposition::failure},
        // No signal is treated like a completed command.
        {std::nullopt, TmuxAlertDisposition::silent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TmuxAlertPolicy::disposition(c.signal), c.expected)
            << (c.signal ? talkbackSignalRawValue(*c.signal) : "absent");
    }
}

}  // namespace
}  // namespace harbinode
