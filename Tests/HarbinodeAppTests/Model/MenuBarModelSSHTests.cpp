// A check of a node reached directly over the system SSH client, against an sshd of the test's own.
#include "HarbinodeAppTests/Model/ModelFixture.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SshdServer.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::node;
using testing::ScratchHomeRunner;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::writeWholeFile;

// Runs a node check through the real ssh client against an sshd that the whole suite shares
// through server_. The test authorizes one key, writes a client config with two host aliases, and
// points the model at that config. The outcome is then read from the model's manifests, problems
// and checking properties, first for the accepted key and then for an unknown one.
class ModelCheckOverSSH : public testing::ModelFixture {
protected:
    static void SetUpTestSuite() {
        // Leaves server_ null; SetUp asks for the same reason before a test body can use the
        // pointer.
        if (sshdUnavailableReason()) return;
        server_ = new SshdServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        // A fatal failure in SetUp keeps the test body from running, so the body may dereference
        // server_ freely.
        ASSERT_NE(server_, nullptr);
    }

    static SshdServer* server_;
};

SshdServer* ModelCheckOverSSH::server_ = nullptr;

TEST_F(ModelCheckOverSSH, ReadsTheManifestOfADirectlyReachableNode) {
    // The paired key runs what it is asked with /bin/sh, as a login shell would.
    const std::string wrapper = server_->writeScript("model-check.sh", "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"");
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())), wrapper);
    const std::string keyFile = server_->writeClientKeyFile(key, "model-check.key");
    const std::string strangerKey = server_->writeClientKeyFile(Ed25519PrivateKey::generate(), "model-stranger.key");

    // ssh checks the host key strictly against the server's own known_hosts. With no agent and no
    // shared connection, the stranger alias cannot get in on another key or an already open
    // session.
    const std::string config = scratch.file("ssh_config");
    writeWholeFile(config, "Host studio\n  IdentityFile " + keyFile + "\n"
                           "Host stranger\n  IdentityFile " + strangerKey + "\n"
                           "Host *\n"
                           "  HostName 127.0.0.1\n"
                           "  Port " + std::to_string(server_->port()) + "\n"
                           "  UserKnownHostsFile " + server_->folder() + "/known_hosts\n"
                           "  GlobalKnownHostsFile /dev/null\n"
                           "  StrictHostKeyChecking yes\n"
                           "  HostKeyAlgorithms ssh-ed25519\n"
                           "  IdentityAgent none\n"
                           "  ControlMaster no\n"
                           "  ControlPath none\n"
                           "  LogLevel ERROR\n");
    ::chmod(config.c_str(), 0600);

    // Built by hand instead of with make(), which would use the scripted runner. Only the runner
    // and the ssh program are replaced; the manual clock stays, so generatedAt can be compared
    // exactly below.
    MenuBarModel::Services s = services();
    s.processes = std::make_shared<ScratchHomeRunner>(scratch.path());
    s.ssh = SSHProgram{"/usr/bin/ssh", {"-F", config}};
    model = std::make_unique<MenuBarModel>(data, std::move(s));

    const std::string user = server_->account().name;
    const Node studio = node("studio", "Studio", user + "@studio");
    ASSERT_TRUE(wait([&](auto done) { model->check(studio, done); }));
    // The streamed text is evaluated only on failure, so begin() is never dereferenced on an empty
    // map.
    EXPECT_TRUE(model->problems.get().empty()) << model->problems.get().begin()->second;
    ASSERT_EQ(model->manifests.get().count("studio"), 1u);
    // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
    // it is cut short.
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    EXPECT_EQ(model->manifests.get().at("studio").host, hostName);
    EXPECT_EQ(model->manifests.get().at("studio").generatedAt, clock->now());

    // A node whose key the server does not know: the advice, not SSH's words, and the manifest stays.
    const Node stranger = node("studio", "Studio", user + "@stranger");
    // This node has the same id as the first, so its result lands under the same "studio" key;
    // only the ssh alias differs.
    ASSERT_TRUE(wait([&](auto done) { model->check(stranger, done); }));
    EXPECT_EQ(model->problems.get().at("studio"),
              "Can't reach Studio. Check that Harbinode is open there and its SSH server is on, then check again.");
    EXPECT_EQ(model->manifests.get().at("studio").host, hostName);
    EXPECT_TRUE(model->checking.get().empty());
}

}  // namespace
}  // namespace harbinode
