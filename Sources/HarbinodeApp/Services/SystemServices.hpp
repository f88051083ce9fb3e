#pragma once
// The real outside effects of the app's services, built in one place for the app's main; tests pass doubles.
#include "HarbinodeApp/Model/PairingModel.hpp"
#include "HarbinodeApp/Model/PhoneModel.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include <memory>

namespace harbinode {

// libssh for every call, an Asio loop for relay ports, the system clock.
NodeConnectionServices systemNodeConnectionServices();

// This machine's relay loop, clock, home folder, login name and name, the agent installed beside the app's
// own program, and the app's environment for the tmux lookup.
PairingModel::Services systemPairingServices(std::shared_ptr<Notifier> notifier);

// This machine's relay loop, clock and name; decisions go to the menu-bar model's own approve and decline.
PhoneModel::Services systemPhoneServices();

}  // namespace harbinode
