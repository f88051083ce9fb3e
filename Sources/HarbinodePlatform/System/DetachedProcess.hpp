#pragma once
// Programs started and left running (a terminal window, a sound).
#include "HarbinodePlatform/System/ExecutableFiles.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class DetachedLaunchOutcome {
    started,   // running after the settle time, or ended with status 0 within it
    failed,    // could not be started, or ended non-zero / by a signal within the settle time
};

// Starts the program in a session of its own with its streams on /dev/null and no other inherited
// descriptors. Waits at most `settle` to see whether it failed at once; whatever still runs after
// that is reaped in the background, so the caller never waits for the program to finish.
DetachedLaunchOutcome launchDetached(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment,
                                     std::chrono::milliseconds settle);

}  // namespace harbinode
