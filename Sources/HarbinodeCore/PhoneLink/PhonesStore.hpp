#pragma once
// The coordinator's paired phones in <folder>/phones.json: a JSON array of phones in the order they were added,
// at most one per id, sorted keys, pretty, "/" written as "\/", private to the owner (0600). The file is
// replaced whole on every change; nothing locks it, so callers run their add calls one at a time.
#include "HarbinodeLink/PairedPhone.hpp"

#include <string>
#include <vector>

namespace harbinode {

class PhonesStore {
public:
    static constexpr const char* kFileName = "phones.json";

    // Touches no file.
    explicit PhonesStore(const std::string& directory);

    const std::string& filePath() const { return filePath_; }

    // Reads the file on every call. The phones' keys approve the owner's actions, so only a file of this user
    // counts. A missing file, one that cannot be read and one that does not decode all give an empty list; never
    // throws.
    std::vector<PairedPhone> all() const;

    // Drops any phone with the same id, appends this one and writes the file: atomically, 0600 from its first
    // byte. An existing entry that is not a file, or a file that does not decode, counts as empty, and is first
    // renamed aside ("phones.json.unreadable-<UTC>") so the write does not destroy it; a file that cannot be read
    // whole (another user's, larger than the stores' bound, a read error) is left as it is and the add fails.
    // The folder is not created: a missing folder fails. Throws FileError; the old file stays whole on failure.
    void add(const PairedPhone& phone) const;

private:
    std::string filePath_;
};

}  // namespace harbinode
