/*
 * Adds a system account with useradd, places files and runs programs for it, and deletes it in the
 * destructor. The constructor checks the requirements, adds the account, reads its ids back from
 * the account database and makes the home. Those ids then feed the chown calls and the setpriv
 * command line. The file methods work as root in this process and hand over ownership afterwards,
 * while run() starts a child under the account's ids.
 */
#include "Support/ThrowawayAccount.hpp"

#include "HarbinodePlatform/Crypto.hpp"
#include "HarbinodePlatform/Process.hpp"
#include "Support/ScratchFolder.hpp"

#include <chrono>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace harbinode::testing {

namespace {

namespace fs = std::filesystem;

ProcessResult runTool(const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(20);
    return SystemProcessRunner().run(request);
}

// useradd and userdel take a lock on the account files that other tests on this machine may hold a moment.
ProcessResult runWithRetries(const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessResult result;
    // Any failure is retried, not just a held lock, so a lasting error costs 20 pauses of 250 ms,
    // 5 seconds plus the run times, before the last result is returned.
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = runTool(executable, arguments);
        if (result.succeeded()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return result;
}

// The root is changed separately because the iterator does not yield it. lchown changes a link
// itself, and the iterator does not enter linked folders, so the targets of links leading out of
// the tree keep their owner.
void chownTree(const std::string& root, uid_t uid, gid_t gid) {
    if (::lchown(root.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + root);
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::none)) {
        if (::lchown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("chown " + entry.path().string());
    }
}

}  // namespace

std::optional<std::string> throwawayAccountUnavailableReason() {
    if (::geteuid() != 0) return "a throwaway account needs root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv"}) {
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    return std::nullopt;
}

ThrowawayAccount::ThrowawayAccount(const std::string& prefix) {
    if (auto reason = throwawayAccountUnavailableReason()) throw std::runtime_error(*reason);
    const std::string name = prefix + hexLower(secureRandomBytes(6));
    const std::string home = "/home/" + name;
    // -M keeps useradd from making the home, so the mkdir below creates it empty and with mode
    // 0700.
    ProcessResult added = runWithRetries("/usr/sbin/useradd", {"-M", "-d", home, "-s", "/bin/sh", "-p", "*", name});
    if (!added.succeeded()) throw std::runtime_error("useradd " + name + ": " + added.errorOutput);
    struct passwd* entry = ::getpwnam(name.c_str());
    if (!entry) throw std::runtime_error("the new account " + name + " is not found");
    // getpwnam() returns static storage that a later lookup may overwrite, so the fields are
    // copied out at once.
    account_ = TestAccount{entry->pw_name, entry->pw_dir, entry->pw_uid, entry->pw_gid};
    if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), account_.uid, account_.gid) != 0) {
        // The destructor does not run when the constructor throws, so the account has to be
        // removed here.
        runWithRetries("/usr/sbin/userdel", {name});
        throw std::runtime_error("could not make the home " + home);
    }
}

ThrowawayAccount::~ThrowawayAccount() {
    std::error_code ignored;
    // The overload with an error code reports a failure without throwing, which a destructor must
    // not do.
    fs::remove_all(account_.home, ignored);
    // -f only when a process of the account outlived its test.
    if (!runWithRetries("/usr/sbin/userdel", {account_.name}).succeeded()) {
        runTool("/usr/sbin/userdel", {"-f", account_.name});
    }
}

void ThrowawayAccount::writeOwned(const std::string& relative, const std::string& contents, unsigned mode) const {
    const fs::path target = path(relative);
    fs::path folder = account_.home;
    // Goes down one folder at a time: for "a/b/c.txt" it tries a, then a/b. A folder that mkdir
    // has just made is given to the account; for an existing one mkdir fails and the owner stays.
    for (const auto& part : fs::path(relative).parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), account_.uid, account_.gid) != 0) {
            throw std::runtime_error("chown " + folder.string());
        }
    }
    writeWholeFile(target, contents);
    // The owner is changed first because on Linux chown can clear the set-user-ID and set-group-ID
    // bits that chmod may set.
    if (::chown(target.c_str(), account_.uid, account_.gid) != 0 || ::chmod(target.c_str(), mode) != 0) {
        throw std::runtime_error("chown " + target.string());
    }
}

void ThrowawayAccount::takeOwnership() const { chownTree(account_.home, account_.uid, account_.gid); }

void ThrowawayAccount::clearHome() const {
    for (const auto& entry : fs::directory_iterator(account_.home)) fs::remove_all(entry.path());
}

std::vector<std::string> ThrowawayAccount::runAs(const std::string& program) const {
    // Changing uid and gid alone would leave the caller's supplementary groups in place, so
    // --clear-groups drops them.
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
            "--clear-groups", program};
}

ProcessResult ThrowawayAccount::run(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& environment,
                                    const std::string& input) const {
    std::vector<std::string> command = runAs(program);
    ProcessRequest request;
    request.executable = command.front();
    // setpriv is the executable, so its own options come first, then the program, then the
    // program's arguments.
    request.arguments.assign(command.begin() + 1, command.end());
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = environment;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(20);
    // Empty input leaves stdinMode at its default and does not ask for a stream of zero bytes.
    if (!input.empty()) {
        request.stdinMode = StdinMode::data;
        request.stdinData = input;
    }
    return SystemProcessRunner().run(request);
}

}  // namespace harbinode::testing
