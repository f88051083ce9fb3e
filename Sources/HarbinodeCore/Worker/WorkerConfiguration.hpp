#pragma once
// The two small lookups with which the agent finds its own Mac id and its configured tmux in its data folder.
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

namespace WorkerRuntimeIdentity {
// A set environment value (an empty one included) decides alone and is not trimmed; otherwise the text of the
// file, which must be a regular file (a link or a FIFO counts as missing), trimmed. The result must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$. Never fails.
std::optional<std::string> load(const std::optional<std::string>& environmentValue, const std::string& filePath);
}  // namespace WorkerRuntimeIdentity

namespace WorkerToolConfiguration {
// The trimmed absolute path in the file (a regular file; a link or a FIFO counts as missing) when its last
// component is `expectedName` and it names a file this user may execute. Never fails.
std::optional<std::string> executableURL(const std::string& filePath, std::string_view expectedName);
}  // namespace WorkerToolConfiguration

}  // namespace harbinode
