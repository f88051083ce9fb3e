/*
 * Exercises secret storage against a real Secret Service, without a session bus, and in memory.
 * The round trip takes two processes: the outer test starts this same program again inside a
 * private session bus with a flag in its environment, and the inner run sees the flag and talks to
 * the service. The outer test then judges the inner one by its exit status and output. The
 * approval key store is tried on top of the same service, both when it works and when it cannot be
 * reached.
 */
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using Kind = SecretStatus::Kind;

// Set in the child that runs inside its own session bus and keyring.
constexpr const char* kChildFlag = "HARBINODE_SECRET_SERVICE_CHILD";

// Starts a private session bus, an unlocked throwaway keyring (an empty line as its password) and waits,
// bounded, until it owns the Secret Service name, so nothing is activated behind our back. Then runs the
// test binary ($1) with a filter ($2), stops the keyring by pid and passes on the test's status.
constexpr const char* kSessionScript = R"(
echo | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then echo "the secret service did not start" >&2; kill "$keyring"; exit 3; fi
  sleep 0.1
done
"$1" "--gtest_filter=$2"
status=$?
kill "$keyring"
wait "$keyring"
exit "$status"
)";

// The link names the running program itself, so the child runs this very binary however it was
// started.
std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Makes 32 bytes in which every third one, beginning with the first, is zero: seed 1 gives 0, 2,
// 3, 0, 5, 6 and so on. Code that treated the secret as a C string would stop at the first byte.
// With the seeds 1 and 9 the largest value is 40, so nothing wraps.
Bytes bytesWithNuls(std::uint8_t seed) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : seed + i);
    return bytes;
}

void roundTripAgainstTheService() {
    LibsecretStore store;
    // A random part in the name keeps items of other runs out of the way; the first lookup below
    // relies on finding nothing.
    const std::string service = "com.quarn.harbinode.test." + Uuid::random().upperString();
    const Bytes first = bytesWithNuls(1);
    const Bytes second = bytesWithNuls(9);

    EXPECT_EQ(store.find(service, "owner").status.kind, Kind::itemNotFound);
    EXPECT_EQ(store.add(service, "owner", first).kind, Kind::success);

    SecretLookup found = store.find(service, "owner");
    ASSERT_EQ(found.status.kind, Kind::success);
    EXPECT_EQ(found.data, first);  // all 32 bytes, the NULs included

    // A second add is refused and must leave the stored value alone, which the next lookup
    // confirms. Only update replaces it.
    EXPECT_EQ(store.add(service, "owner", second).kind, Kind::duplicateItem);
    EXPECT_EQ(store.find(service, "owner").data, first);
    EXPECT_EQ(store.update(service, "owner", second).kind, Kind::success);
    EXPECT_EQ(store.find(service, "owner").data, second);

    // Service and account must both match: each of these lookups differs from the stored item in
    // just one of them.
    EXPECT_EQ(store.find(service, "someone-else").status.kind, Kind::itemNotFound);
    EXPECT_EQ(store.find(service + ".other", "owner").status.kind, Kind::itemNotFound);
    EXPECT_EQ(store.update(service, "someone-else", first).kind, Kind::itemNotFound);

    EXPECT_EQ(store.remove(service, "owner").kind, Kind::success);
    EXPECT_EQ(store.find(service, "owner").status.kind, Kind::itemNotFound);
    EXPECT_EQ(store.remove(service, "owner").kind, Kind::itemNotFound);

    // The approval key store over the real service: created once, found the next time.
    ApprovalKeychainStore keys(service, std::make_shared<LibsecretStore>());
    // Works only because the item was removed above; otherwise the store would find the old bytes
    // under the same service and account instead of creating a key.
    const auto created = keys.signer("owner");
    EXPECT_EQ(keys.signer("owner").publicKeyRepresentation(), created.publicKeyRepresentation());
    EXPECT_EQ(store.find(service, "owner").data, created.privateKeyRepresentation());
    store.remove(service, "owner");
}

TEST(LibsecretStore, RoundTripAgainstARealSecretService) {
    // The inner run ends here. Without this branch it would start another session with another
    // copy of itself, and so on.
    if (std::getenv(kChildFlag)) {
        roundTripAgainstTheService();
        return;
    }
    harbinode::testing::ScratchFolder folder;
    const std::string home = folder.file("home");
    const std::string runtime = folder.file("run");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    // HOME and the runtime folder point into the scratch folder, so the keyring's files are kept
    // apart from the user's own.
    std::map<std::string, std::string> environment{
        {"HOME", home},
        {"XDG_RUNTIME_DIR", runtime},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {kChildFlag, "1"},
    };
    // Sanitizer settings are passed on so that the inner run behaves like the outer one; those
    // that are not set stay out.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(pass)) environment[pass] = value;

    ProcessRequest request;
    request.executable = "/usr/bin/dbus-run-session";
    // The leading "--" ends the options of dbus-run-session. After the script, sh takes the next
    // argument as $0, which is why "sh" stands before the program ($1) and the filter ($2).
    request.arguments = {"--", "/bin/sh", "-c", kSessionScript, "sh", ownExecutable(),
                         "LibsecretStore.RoundTripAgainstARealSecretService"};
    request.environment = environment;
    request.stdoutMode = StdoutMode::capture;
    request.stderrMode = StderrMode::capture;
    // Well above the script's own wait of 100 tries with 0.1 seconds between them, about ten
    // seconds, so a keyring that does not start is reported by the script's message and exit
    // status 3.
    request.timeout = std::chrono::seconds(120);

    SystemProcessRunner runner;
    const ProcessResult result = runner.run(request);
    ASSERT_TRUE(result.launched) << result.launchError;
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited && result.exitStatus == 0)
        << "status " << result.exitStatus << "\n" << result.output << "\n" << result.errorOutput;
    // A status of 0 alone is not enough, since a filter that matches no test can also end with 0.
    // Renaming the test without changing the filter would show up here.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(LibsecretStore, ReportsUnavailableWithoutASessionBus) {
    if (std::getenv(kChildFlag)) GTEST_SKIP() << "only outside the private session";
    harbinode::testing::ScratchFolder folder;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("no-bus")).c_str(), 1);
    // The bus address now names a socket that does not exist, so the service cannot be reached.
    LibsecretStore store;
    EXPECT_EQ(store.find("com.quarn.harbinode.test", "owner").status.kind, Kind::unavailable);
    // A service out of reach must not look like a missing item, or a caller could take it for a
    // first use and create a new key.
    EXPECT_EQ(store.add("com.quarn.harbinode.test", "owner", Bytes(32, 1)).kind, Kind::unavailable);
    try {
        ApprovalKeychainStore("com.quarn.harbinode.test", std::make_shared<LibsecretStore>()).signer("owner");
        // Reached only if signer() returned a key although nothing could be stored.
        ADD_FAILURE() << "expected unavailable";
    } catch (const ApprovalKeychainStore::StoreError& e) {
        EXPECT_EQ(e, ApprovalKeychainStore::StoreError::unavailable());
    }
}

// Steps through the same statuses as the real service above, so tests that use the in-memory store
// meet the same answers for duplicate and absent items.
TEST(InMemorySecretStore, BehavesLikeTheKeychainStatuses) {
    InMemorySecretStore store;
    EXPECT_EQ(store.find("s", "a").status.kind, Kind::itemNotFound);
    EXPECT_EQ(store.add("s", "a", Bytes{1}).kind, Kind::success);
    EXPECT_EQ(store.add("s", "a", Bytes{2}).kind, Kind::duplicateItem);
    EXPECT_EQ(store.find("s", "a").data, Bytes{1});
    EXPECT_EQ(store.update("s", "a", Bytes{3}).kind, Kind::success);
    EXPECT_EQ(store.find("s", "a").data, Bytes{3});
    EXPECT_EQ(store.update("s", "b", Bytes{3}).kind, Kind::itemNotFound);
    EXPECT_EQ(store.remove("s", "a").kind, Kind::success);
    EXPECT_EQ(store.remove("s", "a").kind, Kind::itemNotFound);
}

}  // namespace
}  // namespace harbinode
