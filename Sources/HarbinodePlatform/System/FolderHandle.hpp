#pragma once
// A folder held open by its descriptor: every name below it is looked up in that folder and nowhere else, and the
// folders under it are entered without following a link. A folder that others can write into (the agent inbox) is
// reached this way, so a link put in place of one of its folders cannot send a read or a write elsewhere.
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harbinode {

class FolderHandle {
public:
    // The folder at `path`, links followed (the owner's own path to it). Absent when there is no folder there.
    static std::optional<FolderHandle> open(const std::string& path);
    // The same, but anything but a folder there throws FileError.
    static FolderHandle openExisting(const std::string& path);

    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

    // The folder `name` in this one, never through a link: absent when it is missing or anything but a folder.
    std::optional<FolderHandle> child(const std::string& name) const;
    // Makes the folder `name` when it is missing, with exactly `mode` (an existing folder keeps its own), then opens
    // it as child() does. Throws FileError when it cannot be made or opened, or is a link, a file or a FIFO.
    FolderHandle makeChild(const std::string& name, mode_t mode) const;

    // Entry names in the order the file system lists them; absent when the folder cannot be listed.
    std::optional<std::vector<std::string>> list() const;
    SafeFileRead read(const std::string& name, const SafeFileRule& rule) const;
    std::optional<FileStamp> stamp(const std::string& name) const;

    // Writes `name` through a temporary file in this folder (0666 & ~umask, fsync, rename), replacing a file of
    // that name. Throws FileError; the old file stays on failure.
    void writeAtomically(const std::string& name, const std::string& contents) const;
    // Creates `name` (never one that exists, never through a link) and writes it in place; a half-written file is
    // removed. Throws FileError.
    void writeNew(const std::string& name, const std::string& contents) const;
    // A hard link `newName` to `existing`, both in this folder; never replaces (nameTaken). Throws FileError.
    LinkResult link(const std::string& existing, const std::string& newName) const;
    // False when nothing was removed.
    bool remove(const std::string& name) const;

private:
    FolderHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

    int fd_ = -1;
    std::string path_;  // for messages only
};

}  // namespace harbinode
