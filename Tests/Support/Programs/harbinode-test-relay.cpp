// Starts the TLS test relay by hand, for demos: a throwaway CA and a certificate for "localhost", the relay on
// 127.0.0.1. Prints "port <n>" and "ca <path of the CA certificate>" (give that path to clients as
// SSL_CERT_FILE), then serves until SIGINT or SIGTERM.
//
//   harbinode-test-relay [--port <n>] [--folder <folder for the CA certificate>]
#include "Support/ScratchFolder.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "Support/TestRelay.hpp"

#include <semaphore.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

using namespace harbinode::testing;

namespace {

sem_t stopRequested;

void requestStop(int) { sem_post(&stopRequested); }

int usage() {
    std::fprintf(stderr, "usage: harbinode-test-relay [--port <n>] [--folder <folder>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--port") {
            char* end = nullptr;
            long parsed = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || parsed < 0 || parsed > 65535) return usage();
            port = static_cast<int>(parsed);
        } else if (option == "--folder") {
            folder = value;
        } else {
            return usage();
        }
    }

    // Any thread may take the signal; the handler only wakes the main thread, which stops the relay.
    sem_init(&stopRequested, 0, 0);
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        std::unique_ptr<ScratchFolder> scratch;
        if (folder.empty()) {
            scratch = std::make_unique<ScratchFolder>();
            folder = scratch->path();
        } else {
            std::filesystem::create_directories(folder);
        }
        TestCertificateAuthority authority(folder, "relay-ca");
        TestRelay::Options options;
        options.port = static_cast<std::uint16_t>(port);
        options.authority = &authority;
        TestRelay relay(options);
        std::printf("port %u\nca %s\n", relay.port(), authority.certificateFile().c_str());
        std::fflush(stdout);
        while (sem_wait(&stopRequested) != 0) {
        }
        relay.stop();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "harbinode-test-relay: %s\n", error.what());
        return 1;
    }
}
