/*
 * Finds a display name for the machine, first in the machine-info file and then from the kernel.
 * The file's text goes through a small parser that reads one character at a time and keeps the
 * last value given for the wanted key. A missing, refused or empty entry leads on to the kernel's
 * name, so problems with the file never reach the caller as a FileError.
 */
#include "HarbinodePlatform/System/HostName.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace harbinode {

namespace {

// The line break is left out because the parser gives it a meaning of its own in nearly every
// state.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A system file: root's, never reached through a link, a few lines long.
constexpr SafeFileRule kMachineInfoFileRule{64 * 1024, SafeFileRule::Links::refused, SafeFileRule::Owner::anyone};

}  // namespace

std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key) {
    // The reading systemd gives these files, so a name hostnamectl wrote reads back unchanged.
    enum class State { preKey, key, preValue, value, valueEscape, single, doubleQuoted, doubleEscape, comment };
    State state = State::preKey;
    std::string currentKey;
    std::string currentValue;
    // Length of the value up to the last character that counts. For "a b" followed by two blanks,
    // currentValue grows to 5 characters while valueEnd stays at 3, so finish() yields "a b".
    std::size_t valueEnd = 0;  // bare values lose their trailing blanks
    std::optional<std::string> found;
    const auto finish = [&] {
        while (!currentKey.empty() && isBlank(currentKey.back())) currentKey.pop_back();
        // A later line for the same key overwrites the earlier result. An empty value is stored as
        // an empty string, which differs from a key that never appears.
        if (currentKey == key) found = currentValue.substr(0, valueEnd);
        currentKey.clear();
        currentValue.clear();
        valueEnd = 0;
    };
    const auto append = [&](char c, bool counts) {
        currentValue += c;
        if (counts) valueEnd = currentValue.size();
    };
    for (char c : text) {
        switch (state) {
        case State::preKey:
            if (c == '#' || c == ';') {
                state = State::comment;
            } else if (c != '\n' && !isBlank(c)) {
                state = State::key;
                currentKey += c;
            }
            break;
        case State::key:
            // A line that ends before any "=" assigns nothing and is dropped.
            if (c == '\n') {
                currentKey.clear();
                state = State::preKey;
            } else if (c == '=') {
                state = State::preValue;
            } else {
                currentKey += c;
            }
            break;
        // Also entered after a closing quote, so pieces join and bare blanks between them vanish:
        // "Lab " followed by a blank and 'A' gives Lab A, with the one blank that was inside the
        // quotes.
        case State::preValue:
            if (c == '\n') {
                finish();
                state = State::preKey;
            } else if (c == '\'') {
                state = State::single;
            } else if (c == '"') {
                state = State::doubleQuoted;
            } else if (c == '\\') {
                state = State::valueEscape;
            } else if (!isBlank(c)) {
                append(c, true);
                state = State::value;
            }
            break;
        // Once a bare value has begun, quote characters are ordinary text; only a backslash and
        // the line break are special.
        case State::value:
            if (c == '\n') {
                finish();
                state = State::preKey;
            } else if (c == '\\') {
                state = State::valueEscape;
            } else {
                append(c, !isBlank(c));
            }
            break;
        case State::valueEscape:
            // An escaped blank counts as content, so it survives at the end of a value where a
            // plain one would be cut.
            if (c != '\n') append(c, true);  // an escaped line break continues the value
            state = State::value;
            break;
        case State::single:
            if (c == '\'') {
                state = State::preValue;
            } else {
                // Everything up to the next single quote is literal, backslashes and line breaks
                // included.
                append(c, true);
            }
            break;
        case State::doubleQuoted:
            if (c == '"') {
                state = State::preValue;
            } else if (c == '\\') {
                state = State::doubleEscape;
            } else {
                append(c, true);
            }
            break;
        case State::doubleEscape:
            // Inside double quotes the backslash disappears only before these four characters or a
            // line break. Before anything else it is kept, so \t stays as a backslash and a t.
            if (std::strchr("\"\\`$", c) != nullptr) {
                append(c, true);
            } else if (c != '\n') {
                append('\\', true);
                append(c, true);
            }
            state = State::doubleQuoted;
            break;
        case State::comment:
            if (c == '\n') state = State::preKey;
            break;
        }
    }
    // Text may end without a line break; a value still being read then counts, even inside an
    // unclosed quote. In the three states excluded here there is no pending value.
    if (state != State::preKey && state != State::key && state != State::comment) finish();
    return found;
}

std::optional<std::string> localizedHostName(const std::string& machineInfoPath) {
    try {
        // Not a regular file (a FIFO would block the read): counts as unset.
        if (const auto text = readSafeFileIfExists(machineInfoPath, kMachineInfoFileRule)) {
            const auto pretty = environmentFileValue(*text, "PRETTY_HOSTNAME");
            // An empty PRETTY_HOSTNAME falls through to the kernel's name.
            if (pretty && !pretty->empty()) return pretty;
        }
    } catch (const FileError&) {
    }
    // The array is zero-filled and gethostname is told one byte less than its size, so the name is
    // terminated even if it was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    const std::string kernelName(name);
    // "(none)" is the kernel's word for a name never set.
    if (kernelName.empty() || kernelName == "(none)") return std::nullopt;
    return kernelName;
}

}  // namespace harbinode
