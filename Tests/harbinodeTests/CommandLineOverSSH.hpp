#pragma once
// Runs the built harbinode with its system SSH client sent to a test's own sshd. The program starts
// /usr/bin/ssh with no configuration option, so the run happens in a private mount namespace where the
// fixture's client configuration is bound over /etc/ssh/ssh_config, and an empty file over the user's
// own ~/.ssh/config when there is one. Nothing of the machine's SSH setup changes. Needs root.
#include "HarbinodePlatform/System/Process.hpp"

#include <chrono>
#include <map>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace harbinode::testing {

inline ProcessResult runToolThroughSSH(const std::string& sshConfig, const std::vector<std::string>& arguments,
                                       const std::string& home) {
    const passwd* user = ::getpwuid(::geteuid());
    const std::string userConfig = std::string(user != nullptr ? user->pw_dir : "/nonexistent") + "/.ssh/config";
    ProcessRequest request;
    request.executable = "/usr/bin/unshare";
    request.arguments = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                         "mount --bind \"$1\" /etc/ssh/ssh_config || exit 97\n"
                         "if [ -e \"$2\" ]; then mount --bind /dev/null \"$2\" || exit 97; fi\n"
                         "shift 2\n"
                         "exec \"$@\"\n",
                         "sh", sshConfig, userConfig, std::string(HARBINODE_BINARY_DIR) + "/harbinode"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = std::map<std::string, std::string>{{"HOME", home}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(90);
    return SystemProcessRunner().run(request);
}

}  // namespace harbinode::testing
