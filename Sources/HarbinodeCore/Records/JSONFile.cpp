#include "HarbinodeCore/Records/JSONFile.hpp"

namespace harbinode {

void JSONFile::write(const Json& value, const std::string& path, const JSONFileOptions& options) {
    writeText(writeJson(value, options.json), path, options);
}

void JSONFile::writeText(const std::string& text, const std::string& path, const JSONFileOptions& options) {
    AtomicWriteOptions write;
    write.createParentFolders = options.createFolders;
    write.folderMode = options.folderMode;
    write.fileMode = options.fileMode;
    writeFileAtomically(path, text, write);
}

std::optional<std::string> JSONFile::setAside(const std::string& path) {
    try {
        return moveAsideUnreadable(path);
    } catch (const FileError&) {
        // Nothing more can be done here; the caller still starts empty.
        return std::nullopt;
    }
}

Json JSONFile::readDocument(const std::string& path) {
    std::optional<std::string> bytes = readSafeFileIfExists(path, kNamedDocumentRule);
    if (!bytes) throw FileError("Could not open " + path + ": No such file or directory");
    return parseJson(*bytes);
}

JSONFileLoad JSONFile::read(const std::string& path, const SafeFileRule& rule) {
    JSONFileLoad result;
    const SafeFileRead bytes = readSafeFile(path, rule);
    if (bytes.status == SafeFileRead::Status::missing) return result;
    if (bytes.status == SafeFileRead::Status::unreadable) {
        // Renamed, never opened: a FIFO or a link keeps whatever it is, and so do the bytes of a file too large.
        result.movedAsidePath = setAside(path);
        return result;
    }
    try {
        result.value = parseJson(bytes.contents);
    } catch (const JsonDecodeError&) {
        result.movedAsidePath = setAside(path);
    } catch (const nlohmann::json::exception&) {
        result.movedAsidePath = setAside(path);
    }
    return result;
}

}  // namespace harbinode
