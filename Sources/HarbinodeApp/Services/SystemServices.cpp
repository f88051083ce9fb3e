#include "HarbinodeApp/Services/SystemServices.hpp"

#include <memory>

namespace harbinode {

NodeConnectionServices systemNodeConnectionServices() {
    return NodeConnectionServices{std::make_shared<LibsshConnector>(), std::make_shared<AsioNetworkLoop>(),
                                  std::make_shared<SystemClock>()};
}

}  // namespace harbinode
