/*
 * Builds the process request for running words on a remote machine through ssh, and holds two text
 * helpers. remoteShellRequest passes the destination and words on unchanged, so any quoting or
 * option check has to come before the call.
 */
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

const std::vector<std::string>& SSHProgram::remoteShellOptions() {
    static const std::vector<std::string> options{"-o", "BatchMode=yes",         "-o", "ConnectTimeout=15",
                                                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=8"};
    return options;
}

ProcessRequest SSHProgram::remoteShellRequest(const std::string& destination,
                                              const std::vector<std::string>& remoteWords) const {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = leadingArguments;
    const std::vector<std::string>& options = remoteShellOptions();
    request.arguments.insert(request.arguments.end(), options.begin(), options.end());
    // Order matters: ssh takes the words after the destination as the remote command, so its own
    // options must come before it.
    request.arguments.push_back(destination);
    request.arguments.insert(request.arguments.end(), remoteWords.begin(), remoteWords.end());
    return request;
}

std::string posixSingleQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // A POSIX shell has no escape inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

bool looksLikeSSHOption(std::string_view destination) {
    const std::string trimmed = trimWhitespaceAndNewlines(destination);
    return !trimmed.empty() && trimmed.front() == '-';
}

}  // namespace harbinode
