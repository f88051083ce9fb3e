#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends.
#include <string>
#include <vector>

namespace harbinode::testing {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;

private:
    std::string path_;
};

// Small file helpers for tests.
std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& contents);
// Names in a folder (not "." or ".."), sorted.
std::vector<std::string> folderEntries(const std::string& path);

}  // namespace harbinode::testing
