#pragma once
// The one way JSON files reach the disk: encode with the file's own form and write atomically.
// Stored files read leniently (an unreadable one is moved aside so a later save cannot destroy it);
// documents the owner names (exported manifests, receipts) read strictly and report every problem.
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

    // Pretty, sorted keys, "\/": record store, transfer ledger, registry.
    static JSONFileOptions storedFile() { return {}; }
    // Pretty, sorted keys, slashes raw, no folder creation: documents the owner names.
    static JSONFileOptions plainFile() { return {JsonWriteOptions{true, true, false}, false, std::nullopt, std::nullopt}; }
};

struct JSONFileLoad {
    std::optional<Json> value;               // absent: no file, or a file that could not be read or decoded
    std::optional<std::string> movedAsidePath;  // where an unreadable file went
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

    // Absent when the file is missing. A file that exists but cannot be read under `rule` (a FIFO, a folder, a
    // link where none may be, too large) or parsed is moved aside and reads as absent. Never throws for file or
    // syntax problems.
    static JSONFileLoad read(const std::string& path, const SafeFileRule& rule = kStoredFileRule);

    // A document: pretty, sorted keys, "/" as is, the parent folder not created. Callers encode dates as
    // ISO-8601. Throws FileError; on failure no file is left behind and an old one stays whole.
    static void writeDocument(const Json& value, const std::string& path) { write(value, path, JSONFileOptions::plainFile()); }
    // The whole document at the path (any owner's, links followed, at most a store's size). A missing or
    // unreadable file throws FileError, text that is not JSON JsonDecodeError; nothing is defaulted and nothing
    // is moved.
    static Json readDocument(const std::string& path);

    // Reads and decodes in one step: a decode failure (JsonDecodeError or a JSON type error) also moves
    // the file aside and gives absent.
    template <typename T>
    static std::optional<T> load(const std::string& path, const std::function<T(const Json&)>& decode,
                                 std::optional<std::string>* movedAsidePath = nullptr,
                                 const SafeFileRule& rule = kStoredFileRule);

private:
    static void writeText(const std::string& text, const std::string& path, const JSONFileOptions& options);
    static std::optional<std::string> setAside(const std::string& path);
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
    JsonArrayWriter array(options.json);
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (std::string_view text : texts) {
        bytes += text.size();
        ++count;
    }
    array.reserve(bytes, count);
    for (std::string_view text : texts) array.appendEncoded(text);
    writeText(array.finish(), path, options);
}

template <typename T>
std::optional<T> JSONFile::load(const std::string& path, const std::function<T(const Json&)>& decode,
                                std::optional<std::string>* movedAsidePath, const SafeFileRule& rule) {
    JSONFileLoad loaded = read(path, rule);
    if (movedAsidePath) *movedAsidePath = loaded.movedAsidePath;
    if (!loaded.value) return std::nullopt;
    try {
        return decode(*loaded.value);
    } catch (const JsonDecodeError&) {
    } catch (const nlohmann::json::exception&) {
    }
    auto moved = setAside(path);
    if (movedAsidePath) *movedAsidePath = moved;
    return std::nullopt;
}

}  // namespace harbinode
