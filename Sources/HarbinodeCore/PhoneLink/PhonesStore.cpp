/*
 * Keeps the phone list as one JSON array, decoded whole on a read and rewritten whole on an add.
 * Both paths share one decoder and one file rule but treat failure differently. Reading turns it
 * into an empty list, while adding goes through JSONFile, which may rename the file, and lets
 * errors reach the caller.
 */
#include "HarbinodeCore/PhoneLink/PhonesStore.hpp"

#include "HarbinodeCore/Records/JSONFile.hpp"

#include <functional>

namespace harbinode {

namespace {

std::vector<PairedPhone> decodePhones(const Json& json) {
    // Checked first because iterating a JSON object would visit its values as if they were phones.
    if (!json.is_array()) throw JsonDecodeError("Expected to decode Array but found another value instead.");
    std::vector<PairedPhone> phones;
    phones.reserve(json.size());
    for (const Json& element : json) phones.push_back(PairedPhone::fromJson(element));
    return phones;
}

}  // namespace

PhonesStore::PhonesStore(const std::string& directory) : filePath_(directory + "/" + kFileName) {}

std::vector<PairedPhone> PhonesStore::all() const {
    // Only reads: a file that does not read stays where it is until add sets it aside.
    try {
        const SafeFileRead bytes = readSafeFile(filePath_, kTrustedStoreRule);
        if (bytes.status != SafeFileRead::Status::read) return {};
        return decodePhones(parseJson(bytes.contents));
    } catch (...) {
        return {};
    }
}

void PhonesStore::add(const PairedPhone& phone) const {
    const std::function<std::vector<PairedPhone>(const Json&)> decode = decodePhones;
    std::optional<StoredFileProblem> problem;
    std::vector<PairedPhone> phones =
        JSONFile::load(filePath_, decode, &problem, kTrustedStoreRule).value_or(std::vector<PairedPhone>{});
    JSONFile::requireNothingLeftUnread(filePath_, problem);
    Json array = Json::array();
    // Adding a known id moves it to the end: A, B, C plus a new B gives A, C, B.
    for (const PairedPhone& kept : phones)
        if (kept.id != phone.id) array.push_back(kept.toJson());
    array.push_back(phone.toJson());
    JSONFileOptions options = JSONFileOptions::storedFile();
    options.createFolders = false;
    options.fileMode = 0600;
    JSONFile::write(array, filePath_, options);
}

}  // namespace harbinode
