#pragma once
// harbinode-relay's command line: the relay on one address and port, with a certificate chain and key read
// from PEM files, or, without them, with a certificate for "localhost" from a throwaway CA whose certificate it
// writes out for clients to trust (SSL_CERT_FILE). It raises its soft open-file limit to the hard one, prints
// where it listens and that limit, then one line per pipe joined and one per pipe closed (summed past a rate per
// source, see RelayLog), and what its limits refused, and stops cleanly when asked.
#include "harbinode-relay/RelayServer.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace harbinode {

struct RelayProgramOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = kRelayPort;
    std::optional<std::string> certificateFile;  // the chain, server certificate first
    std::optional<std::string> keyFile;
    std::optional<std::string> folder;  // where the throwaway CA's certificate goes; absent: a temporary folder
    std::size_t maxConnections = 0;      // all connections at once; 0: the open-file limit less a reserve
};

inline constexpr const char* kRelayUsage =
    "usage: harbinode-relay [--address IP] [--port N] [--certificate CHAIN.pem --key KEY.pem | --folder DIR]"
    " [--max-connections N]";

// The options, or absent when the arguments are not a valid command line.
std::optional<RelayProgramOptions> parseRelayArguments(const std::vector<std::string>& arguments);

// The log line of an event, without its time: a pipe joined or closed, a refusal, accepting that fails and
// works again, a failure; absent for the other events.
std::optional<std::string> relayLogLine(const RelayEvent& event);

// Runs the relay until `waitForStop` returns, then stops it. Status 0 after a stop, 2 for a bad command line,
// 1 when the relay cannot start. `out` takes the lines, `err` the errors; lines come from the relay's thread too.
int runRelayProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const std::function<void()>& waitForStop);

}  // namespace harbinode
