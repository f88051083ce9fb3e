#pragma once
// The system SSH client that remote runs start, and what they share in building its command line.
#include "HarbinodePlatform/System/Process.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// The program could not be started at all; carries the runner's reason unchanged.
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The SSH client a remote run starts; tests put "-F <config>" in front of the fixed options.
struct SSHProgram {
    std::string executable = "/usr/bin/ssh";
    std::vector<std::string> leadingArguments;

    // Batch mode, 15 s to connect, dropped after 8 unanswered keep-alives sent 15 s apart.
    static const std::vector<std::string>& remoteShellOptions();

    // The client with the leading arguments, the remote-shell options, the destination and then the
    // remote words. Output and input modes are the caller's to set.
    ProcessRequest remoteShellRequest(const std::string& destination, const std::vector<std::string>& remoteWords) const;
};

// 'text' for a POSIX shell, every single quote inside written as '\''.
std::string posixSingleQuoted(std::string_view text);

// D14: ssh would read a destination whose first non-blank character is "-" as an option.
bool looksLikeSSHOption(std::string_view destination);

}  // namespace harbinode
