/*
 * Builds a repository in a scratch folder by running the system's git as a child process. The
 * constructor and commitAll go through git(), which turns a failing command into an exception, so
 * a later step does not run after a failed one.
 */
#include "Support/GitRepository.hpp"

#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace harbinode::testing {

GitRepository::GitRepository(const std::string& name) : path_(scratch_.file(name)) {
    std::filesystem::create_directories(path_);
    git({"init", "-q", "-b", "main"});
}

std::string GitRepository::git(const std::vector<std::string>& arguments) const {
    ProcessRequest request;
    request.executable = "/usr/bin/git";
    request.arguments = {"-C", path_};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    // HOME points into the scratch folder and GIT_CONFIG_NOSYSTEM skips the system-wide file; the
    // fixed names let commits work without a configured identity.
    request.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", scratch_.path()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Owner"},
        {"GIT_AUTHOR_EMAIL", "owner@example.com"},
        {"GIT_COMMITTER_NAME", "Owner"},
        {"GIT_COMMITTER_EMAIL", "owner@example.com"},
    };
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(30);
    ProcessResult result = SystemProcessRunner().run(request);
    if (!result.succeeded()) throw std::runtime_error("git " + arguments.front() + ": " + result.errorOutput);
    return result.output;
}

std::string GitRepository::commitAll(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    // git ends its output with a newline; the first 40 characters are the SHA-1 hash without it.
    return git({"rev-parse", "HEAD"}).substr(0, 40);
}

void GitRepository::copyIn(const std::string& folder) const {
    // Throws if a file of the same name is already there, since overwriting is not asked for.
    std::filesystem::copy(folder, path_, std::filesystem::copy_options::recursive);
}

std::string uniqueRepositoryName(const std::string& prefix) {
    return prefix + "-" + hexLower(secureRandomBytes(4));
}

}  // namespace harbinode::testing
