#pragma once
// A throwaway git repository of one test: git runs with a home of its own, so no configuration of this machine's
// users reaches it. Removed with its folder at the end.
#include "Support/ScratchFolder.hpp"

#include <string>
#include <vector>

namespace harbinode::testing {

class GitRepository {
public:
    // An empty repository in a folder of that name (the snapshot name), branch "main".
    explicit GitRepository(const std::string& name = "app");

    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

    // git's standard output; throws std::runtime_error with its error output when it fails.
    std::string git(const std::vector<std::string>& arguments) const;
    // Adds everything, commits, and returns the new commit's full hash.
    std::string commitAll(const std::string& message) const;
    // Copies a folder's contents into the repository.
    void copyIn(const std::string& folder) const;

private:
    ScratchFolder scratch_;
    std::string path_;
};

// A name for a repository that no other test, here or in another process, takes: `prefix` and 8 hex digits.
std::string uniqueRepositoryName(const std::string& prefix);

}  // namespace harbinode::testing
