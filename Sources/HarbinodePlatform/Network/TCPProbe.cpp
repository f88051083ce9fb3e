#include "HarbinodePlatform/Network/TCPProbe.hpp"

#include <future>
#include <memory>

namespace harbinode {

bool acceptsTCPConnections(NetworkLoop& loop, const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> ready = outcome->get_future();
    std::shared_ptr<TCPStream> stream;
    try {
        // The handler runs once, so the promise is set once.
        stream = loop.connectTCP(host, port, [outcome](std::error_code error) { outcome->set_value(!error); });
    } catch (...) {
        return false;
    }
    const bool connected = ready.wait_for(limit) == std::future_status::ready && ready.get();
    if (stream) stream->cancel();
    return connected;
}

}  // namespace harbinode
