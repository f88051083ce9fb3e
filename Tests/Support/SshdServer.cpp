/*
 * Runs a real sshd as a child process for one test, and supplies the accounts, keys and files
 * needed to log in to it. The constructor picks or creates the account, setUp builds a private
 * folder with the host key and an empty authorized_keys, and start writes the configuration,
 * spawns sshd and waits until its port accepts. Tests then add keys, scripts and client files,
 * nearly all of them in that folder. The destructor stops sshd first, then ends the tmux server
 * and removes an own account and the folder.
 */
#include "Support/SshdServer.hpp"
#include "Support/StopChild.hpp"

#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "Support/ScratchFolder.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef HARBINODE_AGENT_PATH
// With no path given by the build, only installAgent fails; the rest of the fixture works without
// the agent.
#define HARBINODE_AGENT_PATH ""
#endif

extern char** environ;

namespace harbinode::testing {

namespace {

namespace fs = std::filesystem;

// Standard error is captured because callers quote it in their exceptions and runAccountTool
// searches it.
ProcessResult runQuietly(const std::string& executable, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout = std::chrono::seconds(10)) {
    SystemProcessRunner runner;
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.stderrMode = StderrMode::capture;
    request.timeout = timeout;
    return runner.run(request);
}

// The mode is set by a separate chmod, so the umask of the test process cannot narrow it; the
// account must be able to read or run most of these files.
void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    writeWholeFile(path, contents);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path + ": " + std::strerror(errno));
}

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket. Nothing holds the port after that, so another process may take it before sshd binds;
// start answers that with a new round and a new port.
int freeLoopbackPort(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind a free port");
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A completed TCP connect is the sign that sshd is listening; the connection is closed without a
// word of SSH.
bool accepts(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// Any failure to read counts as an empty file, so log() can go into an error message even when
// sshd never wrote anything.
std::string readFileOrEmpty(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (...) {
        return {};
    }
}

std::string trimmedEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// --- Own throwaway accounts ---------------------------------------------------------------------

// "hbn-own-<pid of the test process>-<n>": the pid tells whether the test that made it still runs.
constexpr const char* kOwnAccountPrefix = "hbn-own-";
std::atomic<int> ownAccountCounter{0};

// useradd and userdel lock the account files; fixtures starting at once take turns (bounded).
ProcessResult runAccountTool(const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessResult result;
    // 40 attempts with 250 ms between them wait about 10 seconds, plus the run time of the tool
    // itself. Only a failure whose error output mentions "lock" is tried again; every other result
    // goes back at once, and after the last attempt the caller gets that last failure.
    for (int attempt = 0; attempt < 40; ++attempt) {
        result = runQuietly(executable, arguments);
        if (result.succeeded() || result.errorOutput.find("lock") == std::string::npos) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return result;
}

// Scans /proc, where each process has a folder named by its pid; names with anything but digits
// are skipped. A match of either the real or the effective uid is enough, so a process that
// changed just one of them is found too. A process that ends during the scan has no readable
// status file and is passed over.
std::vector<pid_t> processesRunningAs(uid_t uid) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            unsigned long real = 0, effective = 0;
            if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2 && (real == uid || effective == uid)) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
            }
            break;
        }
    }
    return found;
}

bool isOwnAccountName(const std::string& name) { return name.rfind(kOwnAccountPrefix, 0) == 0; }

// Kills what still runs as the account, by pid, then removes the account and its home.
void removeAccount(const std::string& name, uid_t uid, const std::string& home) {
    // Keeps the kill, the userdel and the remove_all below away from any account without the
    // fixture's prefix.
    if (!isOwnAccountName(name)) return;
    // A uid of 0 skips this loop: the constructor passes it when it could not look the new account
    // up, and killing by that uid would hit root's processes. Otherwise there are up to 50 rounds,
    // about 5 seconds of waiting, because a process may fork before it is killed and takes a
    // moment to leave /proc. userdel refuses an account that still has processes.
    for (int round = 0; uid != 0 && round < 50; ++round) {
        const std::vector<pid_t> left = processesRunningAs(uid);
        if (left.empty()) break;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    runAccountTool("/usr/sbin/userdel", {"-r", name});
    // Covers a home that userdel -r left behind. The prefix test limits the recursive removal to
    // paths that begin with "/home/hbn-own-".
    if (home.rfind(std::string("/home/") + kOwnAccountPrefix, 0) == 0) {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
}

// Accounts left by a test process that no longer runs (one that crashed before its fixture ended).
void removeAbandonedOwnAccounts() {
    struct Abandoned {
        std::string name;
        uid_t uid;
        std::string home;
    };
    // Collected first and removed after endpwent, so userdel does not change the account database
    // while getpwent walks through it. The fields are copied because getpwent reuses its buffer.
    std::vector<Abandoned> abandoned;
    ::setpwent();
    while (struct passwd* entry = ::getpwent()) {
        const std::string name = entry->pw_name;
        if (!isOwnAccountName(name)) continue;
        // strtol stops at the dash after the pid, so "hbn-own-1234-0" gives 1234. Signal 0 only
        // asks whether the process exists. Just ESRCH counts as gone; another error, such as EPERM
        // for a live process of somebody else, keeps the account.
        const long pid = std::strtol(name.c_str() + std::strlen(kOwnAccountPrefix), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            abandoned.push_back({name, entry->pw_uid, entry->pw_dir});
        }
    }
    ::endpwent();
    for (const Abandoned& account : abandoned) removeAccount(account.name, account.uid, account.home);
}

}  // namespace

std::optional<TestAccount> lookUpTestAccount() {
    struct passwd* entry = ::getpwnam(kTestAccountName);
    if (!entry) return std::nullopt;
    // Copied out at once, since getpwnam returns static storage that the next lookup overwrites.
    return TestAccount{entry->pw_name, entry->pw_dir, entry->pw_uid, entry->pw_gid};
}

// Reports the first obstacle found. The shared account must exist even for a server that will make
// an account of its own, because the constructor runs this check in both cases.
std::optional<std::string> sshdUnavailableReason() {
    if (::geteuid() != 0) return "sshd tests run as root";
    if (!lookUpTestAccount()) return std::string("the account ") + kTestAccountName + " is missing (run scripts/test-setup)";
    if (::access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is missing";
    if (::access("/run/sshd", F_OK) != 0) return "/run/sshd is missing (run scripts/test-setup)";
    return std::nullopt;
}

// The seed is fixed, bytes 0xA0 up to 0xBF, so every process derives the same key pair. A test can
// therefore sign with the private half of whatever owner-approval.pub any fixture installed.
Ed25519PrivateKey testOwnerApprovalKey() {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    return Ed25519PrivateKey::fromRaw(seed);
}

SshdServer::SshdServer(Options options) : options_(std::move(options)) {
    if (auto reason = sshdUnavailableReason()) throw std::runtime_error(*reason);
    if (options_.ownAccountShell) {
        removeAbandonedOwnAccounts();
        // The pid and a process-wide counter make the name unique among running tests: the second
        // own account of process 1234 is "hbn-own-1234-1". The atomic counter keeps fixtures on
        // several threads apart.
        const std::string name = std::string(kOwnAccountPrefix) + std::to_string(::getpid()) + "-" +
                                 std::to_string(ownAccountCounter.fetch_add(1));
        const std::string home = "/home/" + name;
        // "*" as the password: no password login, yet not locked, so sshd without PAM accepts keys.
        const ProcessResult made = runAccountTool(
            "/usr/sbin/useradd", {"-m", "-d", home, "-s", *options_.ownAccountShell, "-p", "*", "-U", name});
        if (!made.succeeded()) throw std::runtime_error("useradd " + name + ": " + made.errorOutput);
        struct passwd* entry = ::getpwnam(name.c_str());
        if (!entry) {
            removeAccount(name, 0, home);
            throw std::runtime_error("useradd made no account " + name);
        }
        account_ = TestAccount{entry->pw_name, entry->pw_dir, entry->pw_uid, entry->pw_gid};
        // Set before setUp, which writes into the home only when this is true; the catch block
        // below also relies on it to know that there is an account to delete.
        ownAccount_ = true;
    } else {
        account_ = *lookUpTestAccount();
    }
    // A constructor that throws gets no destructor call, so the account and the folder are undone
    // here. start has already stopped or reaped its own child by the time it throws.
    try {
        setUp();
    } catch (...) {
        if (ownAccount_) removeOwnAccount();
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
        throw;
    }
}

void SshdServer::setUp() {
    // Without any startup file, an interactive zsh (a tmux pane) would start its new-user dialogue.
    if (ownAccount_) writeInHome(".zshrc", "");
    host_ = options_.listenAddress;

    // mkdtemp fills in the XXXXXX in place, hence a writable array, and creates the folder with
    // mode 0700. The chmod to 0755 opens it to the account, which is also the user sshd reads
    // authorized_keys as.
    char pattern[] = "/tmp/harbinode-sshd-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0755);

    // Made here and handed over, because the account cannot create anything in the parent folder,
    // which belongs to root.
    tmuxFolder_ = folder_ + "/tmux";
    ::mkdir(tmuxFolder_.c_str(), 0700);
    if (::chown(tmuxFolder_.c_str(), account_.uid, account_.gid) != 0) throw std::runtime_error("chown tmux folder");
    // What the sessions' programs leave in TMPDIR (`swift test` leaves folders behind) goes with the fixture.
    temporaryFolder_ = folder_ + "/tmp";
    ::mkdir(temporaryFolder_.c_str(), 0700);
    if (::chown(temporaryFolder_.c_str(), account_.uid, account_.gid) != 0) throw std::runtime_error("chown tmp folder");

    hostKeyFile_ = options_.hostKeyFile.value_or(folder_ + "/host_key");
    if (!options_.hostKeyFile) {
        // An RSA key's prime search can take many seconds on a loaded machine.
        ProcessResult keygen = runQuietly("/usr/bin/ssh-keygen", {"-q", "-t", options_.hostKeyType, "-N", "", "-C", "",
                                                                  "-f", hostKeyFile_},
                                          std::chrono::seconds(120));
        if (!keygen.succeeded()) throw std::runtime_error("ssh-keygen: " + keygen.errorOutput);
    }
    std::string publicLine = trimmedEnd(readWholeFile(hostKeyFile_ + ".pub"));
    // Keeps the first two fields, key type and base64 key, and drops the comment: "ssh-ed25519
    // AAAA root@box" becomes "ssh-ed25519 AAAA". Without a comment there is no second space, find
    // returns npos and the whole line stays, which is why the end was trimmed first.
    hostKeyLine_ = publicLine.substr(0, publicLine.find(' ', publicLine.find(' ') + 1));

    // Written before sshd starts and left empty, so this file lets nobody in until authorize or
    // authorizeLogin adds a key.
    writeFile(folder_ + "/authorized_keys", "", 0644);
    start();
}

SshdServer::~SshdServer() {
    // sshd goes first, so that no new session can begin while the account and the folders are
    // taken away.
    stop();
    // A tmux server that an agent started for this fixture lives on its private socket folder.
    auto socket = tmuxFolder_ + "/tmux-" + std::to_string(account_.uid) + "/default";
    if (::access(socket.c_str(), F_OK) == 0) {
        // The tmux server is detached from its session and outlives sshd, so it is told to quit
        // while its socket still exists, before the folder goes. tmux names the subfolder by uid:
        // 1001 gives "tmux-1001/default".
        runQuietly("/usr/bin/setpriv", {"--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
                                        "--clear-groups", "/usr/bin/tmux", "-S", socket, "kill-server"});
    }
    if (ownAccount_) removeOwnAccount();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void SshdServer::removeOwnAccount() {
    removeAccount(account_.name, account_.uid, account_.home);
    ownAccount_ = false;
}

void SshdServer::start() {
    // Each round writes a configuration, spawns sshd and polls it for up to 10 seconds. An early
    // exit, as when the chosen port was taken in the meantime, leads to another round with a fresh
    // port, five rounds at most. An sshd that keeps running without listening is stopped and
    // reported right away.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = options_.port != 0 ? options_.port : freeLoopbackPort(host_);
        // Public keys are the one way in, and AllowUsers admits just this fixture's account. No
        // pid file is needed because posix_spawn returns the pid. SetEnv points every session at
        // the two folders made in setUp, so what sessions leave there disappears with the fixture.
        std::string config =
            "Port " + std::to_string(port_) + "\n"
            "ListenAddress " + host_ + "\n"
            "HostKey " + hostKeyFile_ + "\n"
            "AuthorizedKeysFile " + options_.authorizedKeysFile.value_or(folder_ + "/authorized_keys") + "\n"
            "AuthorizedPrincipalsFile none\n"
            "PidFile none\n"
            "UsePAM no\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\n"
            "PermitRootLogin no\n"
            "AllowUsers " + account_.name + "\n"
            // The fixture folder lies under /tmp, which strict modes would refuse.
            "StrictModes no\n"
            "MaxStartups " + options_.maxStartups + "\n"
            "MaxSessions 50\n"
            "UseDNS no\n"
            "PrintMotd no\n"
            "PrintLastLog no\n"
            "LogLevel VERBOSE\n"
            "SetEnv TMUX_TMPDIR=" + tmuxFolder_ + " TMPDIR=" + temporaryFolder_ + "\n";
        writeFile(folder_ + "/sshd_config", config, 0644);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string logPath = folder_ + "/sshd.log";
        // O_APPEND keeps the output of earlier rounds, so the exception after the last one shows
        // why each failed. Standard error is then made a copy of this descriptor.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string configPath = folder_ + "/sshd_config";
        // -D keeps sshd in the foreground, so the spawned pid is the server itself and stop can
        // end it; -e sends its log to standard error, and so to sshd.log. sshd insists on an
        // absolute path to itself because it executes itself again.
        std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", configPath};
        std::vector<char*> argv;
        // The pointers lead into args, which must stay unchanged until the spawn; the list ends
        // with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/usr/sbin/sshd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number instead of setting errno.
        if (rc != 0) throw std::runtime_error(std::string("posix_spawn sshd: ") + std::strerror(rc));
        pid_ = pid;

        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool exited = false;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                // waitpid has reaped the child, so its number may be given to another process;
                // forgetting it keeps a later stop from aiming at a stranger.
                pid_ = -1;
                break;
            }
            if (accepts(host_, port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited) {
            stop();
            throw std::runtime_error("sshd did not start listening:\n" + log());
        }
        if (options_.port != 0) break;  // a given port that cannot be bound is not retried
    }
    throw std::runtime_error("sshd did not start:\n" + log());
}

void SshdServer::stop() {
    stopChild(pid_);
    pid_ = -1;
}

std::string SshdServer::otherHostKeyLine() const {
    // A fixed seed makes every call return the same well-formed line, fit for a test that expects
    // a host key mismatch.
    Bytes seed(32, 0x42);
    return openSSHPublicKeyLine(ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(seed).publicKey()));
}

void SshdServer::authorize(const std::string& publicKeyLine, const std::string& forcedCommand,
                           const std::string& comment) {
    // The command goes between the quotes as it stands, so a double quote inside it must arrive
    // already escaped with a backslash. sshd reads the file at each login attempt, so the new key
    // counts without a restart. The line goes to the fixture's own file even when the
    // authorizedKeysFile option names another.
    std::string line = "restrict,command=\"" + forcedCommand + "\" " + publicKeyLine + " " + comment + "\n";
    std::string path = folder_ + "/authorized_keys";
    writeFile(path, readFileOrEmpty(path) + line, 0644);
}

void SshdServer::authorizeLogin(const std::string& publicKeyLine, const std::string& comment) {
    std::string path = folder_ + "/authorized_keys";
    // "restrict" also denies a terminal, so this key can run commands but gets no pty.
    writeFile(path, readFileOrEmpty(path) + "restrict " + publicKeyLine + " " + comment + "\n", 0644);
}

std::string SshdServer::writeInHome(const std::string& relative, const std::string& contents, mode_t mode) const {
    if (!ownAccount_) throw std::runtime_error("the shared account's home is not the test's to change");
    // An absolute path would replace the home altogether when joined with the "/" of fs::path. Two
    // dots in a row are refused anywhere, so "a..b" is turned down as well as "../x".
    if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos) {
        throw std::runtime_error("refusing to write " + relative);
    }
    const fs::path path = fs::path(account_.home) / relative;
    // Folders between the home and the file, each given to the account.
    fs::path folder = account_.home;
    // For ".config/tool/rc" this makes ".config" and then ".config/tool". The result of mkdir is
    // not looked at because the folder may exist already; if it could not be made, the chown fails
    // and throws.
    for (const auto& part : fs::path(relative).parent_path()) {
        folder /= part;
        ::mkdir(folder.c_str(), 0755);
        if (::chown(folder.c_str(), account_.uid, account_.gid) != 0) throw std::runtime_error("chown " + folder.string());
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so root
    // does not write through it. Owner and mode are then set on the descriptor before the contents
    // go in, and a short write counts as a failure.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    const bool ok = ::fchown(fd, account_.uid, account_.gid) == 0 && ::fchmod(fd, mode) == 0 &&
                    ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("could not write " + path.string());
    return path.string();
}

ProcessResult SshdServer::runAsAccount(const std::vector<std::string>& arguments) const {
    SystemProcessRunner runner;
    ProcessRequest request;
    request.executable = "/usr/bin/setpriv";
    // setpriv switches uid and gid, drops the supplementary groups and then executes what follows,
    // so the first entry of arguments is the program.
    request.arguments = {"--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
                         "--clear-groups"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    // TMUX_TMPDIR and TMPDIR match sshd's SetEnv line, so a tmux client started here finds the
    // same server as one inside an SSH session.
    request.environment = std::map<std::string, std::string>{
        {"HOME", account_.home}, {"USER", account_.name}, {"LOGNAME", account_.name},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TMUX_TMPDIR", tmuxFolder_}, {"TMPDIR", temporaryFolder_},
        {"LANG", "C.UTF-8"}};
    request.workingDirectory = account_.home;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(10);
    return runner.run(request);
}

std::string SshdServer::installAgent() {
    std::string source = HARBINODE_AGENT_PATH;
    if (source.empty() || ::access(source.c_str(), X_OK) != 0) {
        throw std::runtime_error("the harbinode-agent program is not built: " + source);
    }
    std::string destination = folder_ + "/harbinode-agent";
    // The copy lies in the fixture folder, where the account can reach it wherever the build tree
    // is. Installing twice just replaces it.
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    ::chmod(destination.c_str(), 0755);
    return destination;
}

std::string SshdServer::writeScript(const std::string& name, const std::string& body) {
    std::string path = folder_ + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
}

void SshdServer::writeWorkerFiles() const {
    std::string data = account_.home + "/.harbinode";
    ::mkdir(data.c_str(), 0700);
    if (::chown(data.c_str(), account_.uid, account_.gid) != 0) throw std::runtime_error("chown " + data);
    // Fixtures of tests running in parallel rewrite these files while agents read them: each file is
    // given to the account before it is renamed into place, so no agent ever sees a root-owned copy.
    auto put = [&](const std::string& name, const std::string& contents) {
        std::string path = data + "/" + name;
        // The pid and the thread id keep parallel writers from sharing a temporary file. It lies
        // in the same folder as the target, since rename replaces a file in one step only within
        // one file system.
        std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("open " + temporary);
        bool ok = ::fchown(fd, account_.uid, account_.gid) == 0 && ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
                  ::fsync(fd) == 0;
        ::close(fd);
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            throw std::runtime_error("could not write " + path);
        }
    };
    put("worker-id", std::string(kTestWorkerID) + "\n");
    put("owner-approval.pub", base64Encode(testOwnerApprovalKey().publicKey()) + "\n");
}

void SshdServer::removeFromHome(const std::string& path) const {
    // With the home "/home/x", the slash in the prefix refuses both "/home/x" itself and
    // "/home/xy/file".
    if (path.rfind(account_.home + "/", 0) != 0 || path.find("/../") != std::string::npos) {
        throw std::runtime_error("refusing to remove " + path);
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string SshdServer::writeClientKeyFile(const Ed25519PrivateKey& key, const std::string& name) const {
    std::string path = folder_ + "/" + name;
    writeSecretFile(path, openSSHPrivateKeyText(key), false);
    // sshClientArguments and writeClientConfig both point to this file and demand a known host
    // key, so writeClientKeyFile has to run before a client connects with either of them.
    std::string knownHosts = folder_ + "/known_hosts";
    // ssh looks a server on port 22 up by its bare host name.
    const std::string hostName = port_ == 22 ? host_ : "[" + host_ + "]:" + std::to_string(port_);
    writeFile(knownHosts, hostName + " " + hostKeyLine_ + "\n", 0644);
    return path;
}

std::vector<std::string> SshdServer::sshClientArguments(const std::string& keyFile, const std::string& remoteCommand) const {
    // BatchMode makes ssh fail instead of asking a question nobody would answer, and the identity
    // options keep keys from the caller's agent out of the login. Only ssh-ed25519 host keys are
    // accepted, so the server must have been started with that key type. The command comes last
    // because ssh takes everything after the host as the command.
    return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none",
            "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + folder_ + "/known_hosts",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", "HostKeyAlgorithms=ssh-ed25519", "-i", keyFile, "-p", std::to_string(port_),
            "-l", account_.name, host_, remoteCommand};
}

void SshdServer::writeClientConfig(const std::string& keyFile, const std::string& path) const {
    // "Host *" matches whatever name the caller gives, and HostName turns it into this server's
    // address. No user is set here, so the caller has to name the account.
    writeFile(path,
              "Host *\n"
              "  HostName " + host_ + "\n"
              "  Port " + std::to_string(port_) + "\n"
              "  IdentityFile " + keyFile + "\n"
              "  IdentitiesOnly yes\n"
              "  IdentityAgent none\n"
              "  UserKnownHostsFile " + folder_ + "/known_hosts\n"
              "  GlobalKnownHostsFile /dev/null\n"
              "  StrictHostKeyChecking yes\n"
              "  HostKeyAlgorithms ssh-ed25519\n"
              "  ControlMaster no\n"
              "  ControlPath none\n"
              "  LogLevel ERROR\n",
              0600);
}

std::string SshdServer::log() const { return readFileOrEmpty(folder_ + "/sshd.log"); }

std::optional<RawSocket> connectionInHandshake(const SshdServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        RawSocket connection = RawSocket::connect(static_cast<std::uint16_t>(server.port()));
        // The greeting starts with "SSH-" while a refusal starts with "Exce", so four bytes tell
        // them apart. Reading them also shows that sshd itself has taken the connection, not just
        // the kernel's queue. A refused socket is dropped at the end of its round, and the next
        // try follows after 100 ms.
        if (connection.readExactly(4) == "SSH-") return connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

}  // namespace harbinode::testing
