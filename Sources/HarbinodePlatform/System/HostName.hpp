#pragma once
// The name the owner gave this machine, as the system reports it.
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

inline constexpr const char* kMachineInfoPath = "/etc/machine-info";

// PRETTY_HOSTNAME of the machine-info file when it is set and not empty, else the kernel's host name;
// absent when neither names the machine. A missing or unreadable file counts as unset.
std::optional<std::string> localizedHostName(const std::string& machineInfoPath);

// The value an environment-style file (KEY=value lines, '…' and "…" quoting, backslash escapes, "#" and
// ";" comments) gives the key last; absent when it gives none.
std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key);

}  // namespace harbinode
