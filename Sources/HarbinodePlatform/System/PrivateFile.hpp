#pragma once
// Reading a file that must be private to this user (a client key): checked without following links.
#include <string>

namespace harbinode {

struct PrivateFileRead {
    enum class Status {
        missing,  // nothing at the path (not even a dangling link)
        refused,  // not a regular file, a symbolic link, owned by another user, too long, or mode other than 0600
        read,     // contents holds the whole file
    };
    Status status = Status::missing;
    std::string contents;
};

// Read with the safe reader (links refused, this user's regular files only, no blocking, bounded), then the mode is
// checked on what was read. Throws FileError when the attributes or the contents cannot be read.
PrivateFileRead readPrivateFile(const std::string& path);

}  // namespace harbinode
