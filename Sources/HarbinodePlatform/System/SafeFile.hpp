#pragma once
// The one way the programs read a file that someone else may have put in their way: the data folder's stores and
// settings, the agent inbox, a worker's own files. The open never waits (O_NONBLOCK, so a FIFO cannot hold the
// caller), only a regular file is read (checked on the open descriptor), and never more than the caller's bound
// (a link to /dev/zero or a huge file cannot swell memory). Each rule also says whether a link at the name may lead
// to the file and whether the file must belong to this user. Anything else is `unreadable`; what that means is the
// caller's to say (absent, set aside, or its own error).
//
//   const SafeFileRead read = readSafeFile(dataFolder + "/self-id", kOneLineFileRule);
//   if (read.status == SafeFileRead::Status::read) use(read.contents);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace harbinode {

inline constexpr std::size_t kInboxFileLimit = 64 * 1024;  // a request or an outcome
// A store the owner's programs write (nodes, receipts, phones, projects, transfers): far above any real history.
// Their writers refuse to pass it, so a file they wrote always reads back.
inline constexpr std::size_t kStoredFileLimit = std::size_t(1) << 30;
inline constexpr std::size_t kDocumentFileLimit = 64 * 1024 * 1024;  // a document the owner names
inline constexpr std::size_t kOneLineFileLimit = 4 * 1024;           // a setting: an id, a host, a key

struct SafeFileRule {
    enum class Links { refused, toRegularFile };
    enum class Owner { thisUser, anyone };

    std::size_t limit;  // a file of more bytes is unreadable
    Links links;
    Owner owner;
};

using SafeFileLinks = SafeFileRule::Links;
using SafeFileOwner = SafeFileRule::Owner;

// What others write into: never reached through a link, this user's files only.
inline constexpr SafeFileRule kInboxFileRule{kInboxFileLimit, SafeFileLinks::refused, SafeFileOwner::thisUser};
// The owner's stores, which dotfile setups may make links to regular files. Their contents are the owner's history,
// not a grant of trust, so a store of another owner is read too (one written through sudo with the owner's home).
inline constexpr SafeFileRule kStoredFileRule{kStoredFileLimit, SafeFileLinks::toRegularFile,
                                              SafeFileOwner::anyone};
// A store whose contents decide whom to trust (the paired phones' approval keys): this user's files only.
inline constexpr SafeFileRule kTrustedStoreRule{kStoredFileLimit, SafeFileLinks::toRegularFile,
                                                SafeFileOwner::thisUser};
// Settings that are keys, pins or identities: this user's files only.
inline constexpr SafeFileRule kOneLineFileRule{kOneLineFileLimit, SafeFileLinks::toRegularFile, SafeFileOwner::thisUser};
// A file the owner names by its path, or a system file such as the SSH server's host key: any owner.
inline constexpr SafeFileRule kNamedOneLineFileRule{kOneLineFileLimit, SafeFileLinks::toRegularFile, SafeFileOwner::anyone};
inline constexpr SafeFileRule kNamedDocumentRule{kDocumentFileLimit, SafeFileLinks::toRegularFile,
                                                 SafeFileOwner::anyone};
// A worker's settings and ledger, which pairing wrote: never through a link (one could lead to a device).
inline constexpr SafeFileRule kWorkerSettingRule{kOneLineFileLimit, SafeFileLinks::refused, SafeFileOwner::anyone};
inline constexpr SafeFileRule kWorkerStoreRule{kStoredFileLimit, SafeFileLinks::refused, SafeFileOwner::anyone};

// Enough to tell whether a file changed since it was last read: a rewrite in place changes the size or the times,
// a replacement the inode.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch
    std::int64_t changed = 0;   // status change, nanoseconds since the epoch

    bool operator==(const FileStamp&) const = default;
};

struct SafeFileRead {
    enum class Status {
        missing,     // nothing at the name (a dangling link followed counts too)
        unreadable,  // something is there, but not a file this rule lets through
        read,        // `contents` holds the whole file
    };
    Status status = Status::missing;
    std::string contents;
    // Unreadable: which check refused it. What is not a file (a FIFO, a folder, a device, a link where none may be)
    // holds nothing to lose; a regular file refused for its owner or its size, or one the system failed to read,
    // may hold good data.
    enum class Refusal { none, notAFile, otherOwner, tooLarge, failed };
    Refusal refusal = Refusal::none;
    std::string problem;  // unreadable: why, with the path ("... is not a regular file")
    int error = 0;        // unreadable: the system's error number, 0 when a rule refused the file
    FileStamp stamp;      // read: the file that was read
    mode_t mode = 0;      // read: its permission bits
};

SafeFileRead readSafeFile(const std::string& path, const SafeFileRule& rule);
// The same for the entry `name` of an open folder (a descriptor); `name` holds no "/".
SafeFileRead readSafeFileAt(int folder, const std::string& name, const SafeFileRule& rule);
// For a file the caller has opened itself (to lock it, for instance): the regular-file and owner checks on the
// descriptor, then at most `rule.limit` bytes from its start (pread: the descriptor's offset does not move). The
// descriptor stays open. `path` only names the file in `problem`. Never `missing`.
SafeFileRead readOpenSafeFile(int fd, const std::string& path, const SafeFileRule& rule);

// Absent when nothing is there; throws FileError with the problem when the file is unreadable.
std::optional<std::string> readSafeFileIfExists(const std::string& path, const SafeFileRule& rule);

// The stamp of what is at `name` in an open folder now, without following a link; absent when nothing is there
// or its attributes cannot be read.
std::optional<FileStamp> stampAt(int folder, const std::string& name);

// True when the file was last written a second or more ago. File times move in coarse steps, so a file written
// again within the step of an earlier write keeps its stamp; only a settled stamp that stays the same tells that
// the contents did (any later write moves the modification time on).
bool isSettled(const FileStamp& stamp);

}  // namespace harbinode
