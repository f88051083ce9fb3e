#pragma once
// The one way JSON files reach the disk: encode with the file's own form and write atomically.
// Stored files read leniently: one that is not a file or cannot be decoded is set aside (renamed, its bytes kept)
// so a later save cannot destroy it; a regular file that could not be read whole (larger than the bound, or the
// system failed to read it) is left as it is and never written over. Either way the store starts empty and says
// why. Documents the owner names (exported manifests, receipts) read strictly and report every problem.
//
// Reader and writer keep to one bound per kind of file (JSONFileOptions::limit, the rule's limit): a writer
// refuses to pass it, so whatever a store wrote, it reads back.
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/JsonArrayWriter.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace harbinode {

struct JSONFileOptions {
    JsonWriteOptions json = kStoredFile;
    bool createFolders = true;          // create missing parent folders
    std::optional<mode_t> folderMode;   // for folders created here; absent: platform default
    std::optional<mode_t> fileMode;     // set on the new file before any byte; absent: 0666 & ~umask

    std::size_t limit = kStoredFileLimit;  // a longer text is refused (StoredFileTooLarge), nothing written

    // Pretty, sorted keys, "\/": record store, transfer ledger, registry.
    static JSONFileOptions storedFile() { return {}; }
    // Pretty, sorted keys, slashes raw, no folder creation: documents the owner names.
    static JSONFileOptions plainFile() {
        return {JsonWriteOptions{true, true, false}, false, std::nullopt, std::nullopt, kDocumentFileLimit};
    }
};

// A write refused because the file would pass the bound its readers keep to: nothing was written, and the file
// is as it was.
class StoredFileTooLarge : public FileError {
public:
    StoredFileTooLarge(const std::string& path, std::size_t limit);
};

// Why a stored file did not load.
struct StoredFileProblem {
    std::string reason;                       // what is wrong with it, naming the file
    std::optional<std::string> setAsidePath;  // where it was set aside; absent: it was left as it is, unread
    bool operator==(const StoredFileProblem&) const = default;
};

struct JSONFileText {
    std::optional<std::string> text;            // absent: no file, or one that could not be read
    std::optional<StoredFileProblem> problem;   // why a file that is there could not be read
};

struct JSONFileLoad {
    std::optional<Json> value;                  // absent: no file, or a file that could not be read or decoded
    std::optional<StoredFileProblem> problem;   // why a file that is there did not load
    // Where an unreadable file went.
    std::optional<std::string> movedAsidePath() const { return problem ? problem->setAsidePath : std::nullopt; }
};

class JSONFile {
public:
    // Throws FileError (folder creation or write); the old file stays whole on failure.
    static void write(const Json& value, const std::string& path, const JSONFileOptions& options = {});
    // As write() of an array of encode(element) for each element, but only one element is a JSON value at
    // a time: stores with many records save without building them all into one value first.
    template <typename Elements, typename Encode>
    static void writeArray(const Elements& elements, Encode encode, const std::string& path,
                           const JSONFileOptions& options = {});
    // One element's text as an array in a file of these options holds it.
    static std::string encodeElement(const Json& element, const JSONFileOptions& options = {}) {
        return JsonArrayWriter(options.json).encodeElement(element);
    }
    // As write() of the array whose elements encodeElement gave these texts (each a std::string_view).
    template <typename Texts>
    static void writeEncodedArray(const Texts& texts, const std::string& path, const JSONFileOptions& options = {});

    // Absent when the file is missing. What is there but is not a file under `rule` (a FIFO, a folder, a link
    // where none may be), or does not parse, is set aside and reads as absent. A regular file the rule refuses for
    // its size or its owner, or one the system fails to read, is left as it is and reads as absent; stores then
    // call requireNothingLeftUnread before each write. Never throws for file or syntax problems.
    static JSONFileLoad read(const std::string& path, const SafeFileRule& rule = kStoredFileRule);
    // The same reading, without parsing: for a store that decodes its file itself (and sets it aside when it does
    // not decode).
    static JSONFileText readText(const std::string& path, const SafeFileRule& rule = kStoredFileRule);
    // Sets a stored file aside for `reason` (it does not decode); when it cannot be renamed it is left as it is,
    // and the problem says so.
    static StoredFileProblem setAside(const std::string& path, std::string reason);

    // Throws FileError while the file a load left unread (`problem` without a set-aside path) is still at `path`:
    // writing the store's table in its place would destroy whatever it holds. Once it is moved away, writes go on.
    static void requireNothingLeftUnread(const std::string& path, const std::optional<StoredFileProblem>& problem);

    // A document: pretty, sorted keys, "/" as is, the parent folder not created. Callers encode dates as
    // ISO-8601. Throws FileError; on failure no file is left behind and an old one stays whole.
    static void writeDocument(const Json& value, const std::string& path) { write(value, path, JSONFileOptions::plainFile()); }
    // The whole document at the path (any owner's, links followed, at most a store's size). A missing or
    // unreadable file throws FileError, text that is not JSON JsonDecodeError; nothing is defaulted and nothing
    // is moved.
    static Json readDocument(const std::string& path);

    // Reads and decodes in one step: a decode failure (JsonDecodeError or a JSON type error) also sets the file
    // aside and gives absent. `problem` gets why a file that is there did not load (absent when it did).
    template <typename T>
    static std::optional<T> load(const std::string& path, const std::function<T(const Json&)>& decode,
                                 std::optional<StoredFileProblem>* problem = nullptr,
                                 const SafeFileRule& rule = kStoredFileRule);

private:
    static void writeText(const std::string& text, const std::string& path, const JSONFileOptions& options);
};

template <typename Elements, typename Encode>
void JSONFile::writeArray(const Elements& elements, Encode encode, const std::string& path,
                          const JSONFileOptions& options) {
    JsonArrayWriter array(options.json);
    for (const auto& element : elements) array.append(encode(element));
    writeText(array.finish(), path, options);
}

template <typename Texts>
void JSONFile::writeEncodedArray(const Texts& texts, const std::string& path, const JSONFileOptions& options) {
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (std::string_view text : texts) {
        bytes += text.size();
        ++count;
    }
    // Refused before the text is made: it would be as long as the bound.
    if (JsonArrayWriter::arrayBytes(options.json, bytes, count) > options.limit)
        throw StoredFileTooLarge(path, options.limit);
    JsonArrayWriter array(options.json);
    array.reserve(bytes, count);
    for (std::string_view text : texts) array.appendEncoded(text);
    writeText(array.finish(), path, options);
}

template <typename T>
std::optional<T> JSONFile::load(const std::string& path, const std::function<T(const Json&)>& decode,
                                std::optional<StoredFileProblem>* problem, const SafeFileRule& rule) {
    JSONFileLoad loaded = read(path, rule);
    if (problem) *problem = loaded.problem;
    if (!loaded.value) return std::nullopt;
    std::string reason;
    try {
        return decode(*loaded.value);
    } catch (const JsonDecodeError& error) {
        reason = error.what();
    } catch (const nlohmann::json::exception& error) {
        reason = error.what();
    }
    StoredFileProblem aside = setAside(path, path + ": " + reason);
    if (problem) *problem = std::move(aside);
    return std::nullopt;
}

}  // namespace harbinode
