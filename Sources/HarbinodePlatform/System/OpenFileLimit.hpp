#pragma once
// The process's limit on open files. A server that faces many clients takes all the system lets it: the soft
// limit a service usually starts with (1024) is a small part of its hard limit.
#include <cstdint>
#include <system_error>

namespace harbinode {

struct OpenFileLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t now = 0;     // the soft limit in force afterwards
    std::uint64_t hard = 0;    // the hard limit (the system's own ceiling where the hard limit is unlimited)
    std::error_code error;     // why it could not be raised; `now` is then `before`
};

// Raises this process's soft limit on open files to its hard limit.
OpenFileLimit raiseOpenFileLimit();

}  // namespace harbinode
