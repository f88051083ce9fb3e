#pragma once
// Ends a child the test started: SIGTERM by pid, SIGKILL after five seconds, always reaped.
#include <sys/types.h>

namespace harbinode::testing {

void stopChild(pid_t pid);

}  // namespace harbinode::testing
