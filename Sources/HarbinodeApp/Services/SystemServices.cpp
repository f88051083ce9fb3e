/*
 * Assembles the service bundles the app's connections, pairing and phone models run on, filling
 * them with the real network, clock and machine data. Each call builds a new bundle with its own
 * loop and clock, so the bundles share no state; the notifier is the one part handed in from
 * outside.
 */
#include "HarbinodeApp/Services/SystemServices.hpp"

#include "HarbinodePlatform/System/HostName.hpp"
#include "HarbinodePlatform/System/LoginName.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/ProcessIdentity.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"

#include <memory>

namespace harbinode {

NodeConnectionServices systemNodeConnectionServices() {
    return NodeConnectionServices{std::make_shared<LibsshConnector>(), std::make_shared<AsioNetworkLoop>(),
                                  std::make_shared<SystemClock>()};
}

PairingModel::Services systemPairingServices(std::shared_ptr<Notifier> notifier) {
    PairingModel::Services services;
    // This loop belongs to pairing alone; the node connections and the phone get their own.
    services.network = std::make_shared<AsioNetworkLoop>();
    services.notifier = std::move(notifier);
    services.clock = std::make_shared<SystemClock>();
    services.homeFolder = currentHomeFolder();
    // The agent is installed beside the app's program.
    const std::string program = currentExecutablePath().value_or("/usr/local/bin/HarbinodeApp");
    // Adding 1 keeps the slash: "/opt/app/HarbinodeApp" gives "/opt/app/harbinode-agent". When the
    // program's path is unknown, the fallback leads to "/usr/local/bin/harbinode-agent".
    services.agentPath = program.substr(0, program.rfind('/') + 1) + "harbinode-agent";
    // An unknown login name becomes an empty string, so readers of this field must expect that.
    services.loginName = currentLoginName().value_or("");
    // A function rather than a stored text: the name is looked up whenever it is asked for, not
    // fixed when the bundle is built.
    services.localName = [] { return localizedHostName(kMachineInfoPath); };
    services.environment = currentEnvironment();
    return services;
}

PhoneModel::Services systemPhoneServices() {
    PhoneModel::Services services;
    services.network = std::make_shared<AsioNetworkLoop>();
    services.clock = std::make_shared<SystemClock>();
    services.localName = [] { return localizedHostName(kMachineInfoPath); };
    return services;
}

}  // namespace harbinode
