#pragma once
// Drives the Qt event loop of the test's main thread, always within a limit.
#include <chrono>
#include <functional>

namespace harbinode::testing {

// Processes events until `done` holds or `limit` has passed; returns done().
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Processes events for the whole `duration` (to show that something does not happen).
void runEventsFor(std::chrono::milliseconds duration);
// Runs a real event loop for the whole `duration`: the thread sleeps between events, as the app's main thread
// does, so what the main thread spends meanwhile is the app's own.
void runEventLoopFor(std::chrono::milliseconds duration);

}  // namespace harbinode::testing
