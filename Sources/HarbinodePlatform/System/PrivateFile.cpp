#include "HarbinodePlatform/System/PrivateFile.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"

namespace harbinode {

namespace {

// A key file is tiny; anything longer is no key of ours.
constexpr SafeFileRule kPrivateFileRule{64 * 1024, SafeFileRule::Links::refused, SafeFileRule::Owner::thisUser};

}  // namespace

PrivateFileRead readPrivateFile(const std::string& path) {
    PrivateFileRead result;
    SafeFileRead read = readSafeFile(path, kPrivateFileRule);
    switch (read.status) {
    case SafeFileRead::Status::missing:
        return result;
    case SafeFileRead::Status::unreadable:
        // Refused by a rule; a failure of the system itself is reported as such.
        if (read.error != 0) throw FileError(read.problem);
        result.status = PrivateFileRead::Status::refused;
        return result;
    case SafeFileRead::Status::read:
        break;
    }
    if (read.mode != 0600) {
        result.status = PrivateFileRead::Status::refused;
        return result;
    }
    result.status = PrivateFileRead::Status::read;
    result.contents = std::move(read.contents);
    return result;
}

}  // namespace harbinode
