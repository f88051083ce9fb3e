#pragma once
// A network loop for code that must not touch the network: it counts every attempt and throws.
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <atomic>
#include <stdexcept>

namespace harbinode::testing {

class UnusedLoop : public NetworkLoop {
public:
    std::atomic<int> attempts{0};
    std::shared_ptr<ByteStream> connectTLS(const std::string&, std::uint16_t, ReadyHandler) override {
        ++attempts;
        throw std::runtime_error("no connection expected");
    }
    std::shared_ptr<TCPStream> connectTCP(const std::string&, std::uint16_t, ReadyHandler) override {
        ++attempts;
        throw std::runtime_error("no connection expected");
    }
    std::unique_ptr<LoopbackListener> listenOnLoopback(std::uint16_t, AcceptHandler) override {
        ++attempts;
        throw std::runtime_error("no listener expected");
    }
};

}  // namespace harbinode::testing
