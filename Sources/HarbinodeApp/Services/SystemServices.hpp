#pragma once
// The real outside effects of the app's services, built in one place for the app's main; tests pass doubles.
#include "HarbinodeCore/Transport/NodeConnection.hpp"

namespace harbinode {

// libssh for every call, an Asio loop for relay ports, the system clock.
NodeConnectionServices systemNodeConnectionServices();

}  // namespace harbinode
