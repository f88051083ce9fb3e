#pragma once
// A pairing model over the menu-bar model fixture, meeting its peers at a TLS test relay on a free port: the
// relay host setting of the scratch data folder is "localhost", the home of the worker's files a scratch
// folder, the machine's name "Studio" unless a test sets another.
#include "HarbinodeApp/Model/PairingModel.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"
#include "HarbinodeLink/PairingCode.hpp"
#include "Support/PairingPeer.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "Support/TestRelay.hpp"

#include <memory>
#include <optional>
#include <string>

namespace harbinode::testing {

class PairingFixture : public ModelFixture {
protected:
    ScratchFolder home;
    std::unique_ptr<TestRelay> relay;
    std::optional<std::string> machineName = "Studio";
    std::unique_ptr<PairingModel> pairing;

    PairingFixture() {
        trustedTestAuthority();
        relay = std::make_unique<TestRelay>();
        make();
        processes->scriptLocal(exited(0, diagnosticOutput("coordinator")));
    }
    ~PairingFixture() override {
        pairing.reset();
        relay.reset();
    }

    virtual PairingModel::Services pairingServices() {
        PairingModel::Services s;
        s.network = std::make_shared<AsioNetworkLoop>();
        s.notifier = std::make_shared<Notifier>(center);
        s.clock = clock;
        s.homeFolder = home.path();
        s.agentPath = "/opt/harbinode/harbinode-agent";
        s.loginName = "ana";
        s.localName = [this] { return machineName; };
        s.environment = {{"PATH", "/usr/bin:/bin"}};
        s.relayPort = relay->port();
        return s;
    }
    PairingModel& makePairing() {
        pairing = std::make_unique<PairingModel>(*model, pairingServices());
        return *pairing;
    }

    // The rendezvous both sides of `code` meet at.
    RelayPairing rendezvous(const std::string& code) const {
        return PairingCode(code).rendezvous("localhost", relay->port());
    }

    // Drives the loop until the step has that kind (bounded).
    bool untilStep(const Property<PairingStep>& step, PairingStep::Kind kind) {
        return runEventsUntil([&] { return step.get().kind() == kind; }, std::chrono::seconds(20));
    }
};

}  // namespace harbinode::testing
