// ssh-identity and identity: which key each prints, that it is created once and then kept, and the
// owner's key in a real Secret Service for --account.
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::Pattern;
using testing::matchesPattern;
using testing::runTool;
using testing::ScratchFolder;
using testing::ToolRun;
using testing::writeWholeFile;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class UnavailableSecretStore final : public SecretStore {
public:
    SecretLookup find(const std::string&, const std::string&) override { return {{SecretStatus::Kind::unavailable, 0}, {}}; }
    SecretStatus add(const std::string&, const std::string&, const Bytes&) override { return {SecretStatus::Kind::unavailable, 0}; }
    SecretStatus update(const std::string&, const std::string&, const Bytes&) override { return {SecretStatus::Kind::unavailable, 0}; }
    SecretStatus remove(const std::string&, const std::string&) override { return {SecretStatus::Kind::unavailable, 0}; }
};

TEST(IdentityCommand, AccountThenKeyFileThenApprovalAccountThenTheDefaultFile) {
    ScratchFolder home;
    auto secrets = std::make_shared<InMemorySecretStore>();
    CommandLineServices services = systemCommandLineServices(home.path());
    services.secrets = secrets;
    const std::string keyFile = home.file("keys/owner.key");
    auto printed = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = {"identity"};
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun run = runTool(args, services);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(matchesPattern(run.out, "[A-Za-z0-9+/]{43}=\n")) << run.out;
        return run.out.substr(0, run.out.size() - 1);
    };
    auto publicOf = [](const CapabilityApprovalSigner& signer) { return base64Encode(signer.publicKeyRepresentation()); };
    const ApprovalKeychainStore keychain("com.quarn.harbinode.approval", secrets);

    const std::string account = printed({"--key-file", keyFile, "--account", "owner", "--approval-account", "other"});
    EXPECT_EQ(printed({"--account", "owner", "--key-file", keyFile}), account) << "the same key every time";
    EXPECT_EQ(account, publicOf(keychain.signer("owner")));
    EXPECT_FALSE(std::filesystem::exists(keyFile)) << "--account wins: the key file is not touched";
    EXPECT_EQ(secrets->itemNames().size(), 1u);

    const std::string file = printed({"--approval-account", "other", "--key-file", keyFile});
    EXPECT_EQ(file, publicOf(FileApprovalIdentityStore(keyFile).signer()));
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_NE(file, account);

    const std::string other = printed({"--approval-account", "other"});
    EXPECT_EQ(other, publicOf(keychain.signer("other")));

    const std::string fallback = printed({});
    EXPECT_EQ(fallback, publicOf(FileApprovalIdentityStore(home.file(".harbinode/dev-approval.key")).signer()));
    EXPECT_EQ(printed({}), fallback);
    EXPECT_EQ(std::set<std::string>({account, file, other, fallback}).size(), 4u);

    // A missing value is the usage; a key file that is no key and an unreachable store are errors.
    ToolRun run = runTool({"identity", "--account"}, services);
    EXPECT_EQ(run.status, 2);
    writeWholeFile(home.file("short.key"), "too short");
    run = runTool({"identity", "--key-file", home.file("short.key")}, services);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u);
    services.secrets = std::make_shared<UnavailableSecretStore>();
    run = runTool({"identity", "--account", "owner"}, services);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "harbinode: No keyring answers here (no Secret Service on the session bus), so the owner's "
                       "approval key cannot be read from it or kept in it.\n");
}

TEST(SSHIdentityCommand, CreatesThePrivateKeyOnceAndRefusesAnUnsafeFile) {
    ScratchFolder home;
    const std::string keyFile = home.file("new/dev-ssh.key");
    const ToolRun first = runTool({"ssh-identity", "--ssh-key-file", keyFile}, home.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(matchesPattern(first.out, "ssh-ed25519 [A-Za-z0-9+/]{68}\n")) << first.out;
    EXPECT_EQ(first.out, SSHDevelopmentIdentityStore(keyFile).openSSHPublicKey() + "\n");
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(home.file("new")), 0700u);
    EXPECT_EQ(runTool({"ssh-identity", "--ssh-key-file", keyFile}, home.path()).out, first.out);

    ::chmod(keyFile.c_str(), 0644);
    ToolRun run = runTool({"ssh-identity", "--ssh-key-file", keyFile}, home.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u);
    EXPECT_EQ(modeOf(keyFile), 0644u) << "an unsafe file is left alone";

    ::chmod(keyFile.c_str(), 0600);
    std::filesystem::create_symlink(keyFile, home.file("link.key"));
    run = runTool({"ssh-identity", "--ssh-key-file", home.file("link.key")}, home.path());
    EXPECT_EQ(run.status, 1);

    run = runTool({"ssh-identity", "--key-file", keyFile}, home.path());
    EXPECT_EQ(run.status, 2);
}

// The program with --account against a Secret Service of its own: a private session bus and a throwaway
// keyring, stopped by its pid at the end.
TEST(IdentityCommand, TheProgramKeepsTheAccountsKeyInTheSecretService) {
    ScratchFolder scratch;
    const std::string home = scratch.file("home");
    const std::string runtime = scratch.file("run");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::string keyFile = scratch.file("owner.key");
    const std::string tool = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
    const std::string script = R"(
echo | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then echo "the secret service did not start" >&2; kill "$keyring"; exit 3; fi
  sleep 0.1
done
"$1" identity --account owner --key-file "$2" && "$1" identity --key-file "$2" --account owner && "$1" identity --key-file "$2"
status=$?
kill "$keyring"
wait "$keyring"
exit "$status"
)";
    std::map<std::string, std::string> environment{
        {"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(pass)) environment[pass] = value;
    }
    ProcessRequest request;
    request.executable = "/usr/bin/dbus-run-session";
    request.arguments = {"--", "/bin/sh", "-c", script, "sh", tool, keyFile};
    request.environment = environment;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(120);
    const ProcessResult result = SystemProcessRunner().run(request);
    ASSERT_TRUE(result.launched) << result.launchError;
    ASSERT_EQ(result.exitStatus, 0) << result.output << result.errorOutput;
    const auto keys =
        Pattern("([A-Za-z0-9+/]{43}=)\n([A-Za-z0-9+/]{43}=)\n([A-Za-z0-9+/]{43}=)\n").match(result.output);
    ASSERT_TRUE(keys) << result.output;
    EXPECT_EQ((*keys)[1], (*keys)[2]) << "the account's key, kept in the keyring";
    EXPECT_EQ((*keys)[3], base64Encode(FileApprovalIdentityStore(keyFile).signer().publicKeyRepresentation()));
    EXPECT_NE((*keys)[3], (*keys)[1]);
    EXPECT_FALSE(std::filesystem::exists(home + "/.harbinode")) << "no default key was made";
}

}  // namespace
}  // namespace harbinode
