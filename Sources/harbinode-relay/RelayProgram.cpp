/*
 * Turns the relay's command line into a running server and the server's events into printed lines.
 * Arguments become options, and the options a certificate chain and key, read from files or issued
 * on the spot, with which the server is built. Its events pass through RelayLog, and each line
 * that comes out is stamped with the time and written to `out`. The calling thread meanwhile
 * blocks in `waitForStop`, so a mutex keeps its lines and the relay thread's apart. The order
 * matters at both ends: what an event touches is set up before the server, and the log's last sums
 * are taken only after the server has stopped.
 */
#include "harbinode-relay/RelayProgram.hpp"

#include "HarbinodePlatform/Network/CertificateAuthority.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/OpenFileLimit.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "harbinode-relay/RelayLog.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace harbinode {

namespace {

// Characters of the 43-character pair id shown in a line. Pairs that agree in these get the same
// tag, so it helps to match lines but does not identify a pair.
constexpr std::size_t kPairTagLength = 8;

// Absent unless the whole text is a number up to 65535. `from_chars` stops at the first non-digit,
// so "80a" is refused by the check on `end`, and "65536" by the range check before the cast could
// wrap it to 0. "0" passes.
std::optional<std::uint16_t> portNumber(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Certificates renewed in place are often reached through links, so these follow them; a FIFO or a device named
// by mistake is refused rather than waited on.
std::string readPEMFile(const std::string& path) {
    auto text = readSafeFileIfExists(path, kNamedDocumentRule);
    // A missing file comes back as an empty optional rather than an exception, so the error is
    // made here, and reaches the user through runRelayProgram's catch.
    if (!text) throw FileError("Could not open " + path + ": No such file or directory");
    return *text;
}

// A fresh private folder under $TMPDIR (or /tmp), removed again when the relay stops.
class TemporaryFolder {
public:
    // An empty TMPDIR counts as unset, or the folder would land in the root directory. `mkdtemp`
    // writes the chosen name over the X's, so `pattern` is the real path only after it succeeds;
    // when it fails the constructor throws, the destructor never runs, and nothing is removed.
    TemporaryFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/harbinode-relay-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw FileError("Could not make a temporary folder in " + pattern);
        path_ = pattern;
    }
    ~TemporaryFolder() { removeFolderTree(path_); }
    // A copy would remove the same folder when it went, while the other object still pointed
    // there.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One decimal: 1260 ms gives "1.3" and 40 ms gives "0.0". Without `fixed`, the precision would
// count significant digits, and 83 s would print as "8e+01".
std::string seconds(std::chrono::milliseconds lasted) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << static_cast<double>(lasted.count()) / 1000.0;
    return text.str();
}

std::string counted(std::size_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An error decides the wording before the numbers are compared. Without one, 256 before and 4096
// now reads "raised from 256 to 4096", and equal numbers mean nothing was left to raise.
std::string openFileLine(const OpenFileLimit& limit) {
    if (limit.error) {
        return "open-file limit " + std::to_string(limit.now) + ", not raised to " + std::to_string(limit.hard) + ": " +
               limit.error.message();
    }
    if (limit.now > limit.before) {
        return "open-file limit raised from " + std::to_string(limit.before) + " to " + std::to_string(limit.now);
    }
    return "open-file limit " + std::to_string(limit.now) + " (the hard limit)";
}

}  // namespace

// Reads the arguments as option and value pairs, hence the step of two. An option given twice
// keeps its last value. Files are not opened here: a wrong path shows up later as status 1, not as
// a usage error.
std::optional<RelayProgramOptions> parseRelayArguments(const std::vector<std::string>& arguments) {
    RelayProgramOptions options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
        const std::string& value = arguments[i + 1];
        if (option == "--address") {
            options.address = value;
        } else if (option == "--port") {
            const auto port = portNumber(value);
            if (!port) return std::nullopt;
            options.port = *port;
        } else if (option == "--certificate") {
            options.certificateFile = value;
        } else if (option == "--key") {
            options.keyFile = value;
        } else if (option == "--folder") {
            options.folder = value;
        } else if (option == "--max-connections") {
            std::size_t count = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
            // An explicit 0 is refused because 0 in the options stands for "not given". A minus
            // sign or a number too large for `size_t` fails in `from_chars`.
            if (error != std::errc() || end != value.data() + value.size() || count == 0) return std::nullopt;
            options.maxConnections = count;
        } else {
            return std::nullopt;
        }
    }
    // A certificate comes with its key, and then there is no throwaway CA to write out.
    if (options.certificateFile.has_value() != options.keyFile.has_value()) return std::nullopt;
    if (options.certificateFile && options.folder) return std::nullopt;
    return options;
}

// For refusals and for room made, `more` selects the wording: unset, the line describes one case
// as it happens and names who it concerns; set, it gives the count in `refused` and speaks of the
// limit in the past tense.
std::optional<std::string> relayLogLine(const RelayEvent& event) {
    const std::string pipe = "pipe " + std::to_string(event.pipe);
    switch (event.kind) {
        case RelayEvent::Kind::joined:
            return "joined " + pipe + " (pair " + event.pairID.substr(0, kPairTagLength) + "): worker " + event.workerPeer +
                   ", coordinator " + event.coordinatorPeer;
        case RelayEvent::Kind::closed:
            return "closed " + pipe + " after " + seconds(event.lasted) + " s: " + std::to_string(event.bytesToWorker) +
                   " bytes to the worker, " + std::to_string(event.bytesToCoordinator) + " bytes to the coordinator";
        case RelayEvent::Kind::refusedAddress: {
            const std::string limit = std::to_string(event.limit);
            const std::string more = counted(event.refused, "more connection", "more connections");
            switch (event.bound) {
                case RelayEvent::Bound::unjoined:
                    if (!event.more) {
                        return "refused a connection from " + event.source + ": " + limit +
                               " of its connections are not yet joined";
                    }
                    return "refused " + more + " from " + event.source + " (" + limit +
                           " of its connections were not yet joined)";
                case RelayEvent::Bound::connections:
                    if (!event.more) {
                        return "refused a connection from " + event.source + ": it holds " + limit +
                               " connections, joined or not";
                    }
                    return "refused " + more + " from " + event.source + " (it held " + limit +
                           " connections, joined or not)";
                case RelayEvent::Bound::total:
                    if (!event.more) {
                        return "refused a connection from " + event.source + ": the relay holds " + limit +
                               " connections, its most, and no address holds more connections not yet joined";
                    }
                    // Unlike the sums of the other two bounds, this one names no address.
                    return "refused " + more + " (the relay held " + limit + " connections, its most)";
            }
            return std::nullopt;
        }
        case RelayEvent::Kind::madeRoom:
            // Two parties appear here: `source` lost a connection, `peer` is the newcomer that got
            // its place.
            if (!event.more) {
                return "the relay holds " + std::to_string(event.limit) +
                       " connections, its most: closed the oldest connection not yet joined from " + event.source +
                       ", which holds the most, to take one from " + event.peer;
            }
            return "closed " + counted(event.refused, "more connection", "more connections") +
                   " not yet joined from the addresses that held the most, to take others (the relay held " +
                   std::to_string(event.limit) + " connections, its most)";
        case RelayEvent::Kind::refusedWaiter: {
            const std::string role = relayRoleRawValue(event.role);
            const std::string tag = "pair " + event.pairID.substr(0, kPairTagLength);
            if (!event.more) {
                return "refused a " + role + " from " + event.peer + " on " + tag + ": " + std::to_string(event.limit) + " " +
                       role + "s already wait there";
            }
            // With 3 refused workers and a limit of 4: "refused 3 more workers on pair ... (4
            // workers waited there)".
            return "refused " + counted(event.refused, "more " + role, "more " + role + "s") + " on " + tag + " (" +
                   std::to_string(event.limit) + " " + role + "s waited there)";
        }
        case RelayEvent::Kind::acceptFailing: return "cannot accept connections (" + event.detail + "); serving those it has";
        case RelayEvent::Kind::acceptingAgain: return "accepting connections again after " + seconds(event.lasted) + " s";
        case RelayEvent::Kind::failed:
            // Without a peer there is no connection to name as closed.
            if (event.peer.empty()) return "a handler failed: " + event.detail;
            return "closed the connection from " + event.peer + " after a failure: " + event.detail;
        default: return std::nullopt;
    }
}

int runRelayProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const std::function<void()>& waitForStop) {
    const auto options = parseRelayArguments(arguments);
    if (!options) {
        err << kRelayUsage << '\n';
        return 2;
    }
    // Declared outside the try block, like `print`, so both outlast the server, whose closing may
    // still print, and the catch block can take the lock too.
    std::mutex printing;
    auto print = [&](const std::string& line) {
        std::lock_guard lock(printing);
        out << line << '\n';
        // Flushed line by line, so whoever reads `out` through a pipe sees where the relay listens
        // while it is still running.
        out.flush();
    };
    try {
        // Before the first connection: every client's connection is a descriptor.
        const OpenFileLimit openFiles = raiseOpenFileLimit();
        RelayServer::Options relay;
        relay.listen.address = options->address;
        relay.totalConnections = options->maxConnections;
        relay.listen.port = options->port;
        // Declared out here rather than in the branch that fills it: the folder, and the CA
        // certificate in it, must last until the relay has stopped.
        std::optional<TemporaryFolder> temporary;
        std::string caFile;
        if (options->certificateFile) {
            relay.listen.certificateChainPEM = readPEMFile(*options->certificateFile);
            // parseRelayArguments lets a certificate through only together with its key, so
            // `keyFile` is set here.
            relay.listen.privateKeyPEM = readPEMFile(*options->keyFile);
        } else {
            std::string folder;
            if (options->folder) {
                folder = *options->folder;
                // Makes missing parents as well and accepts a folder that already exists. Unlike
                // the temporary one, this folder stays after the relay stops.
                std::filesystem::create_directories(folder);
            } else {
                folder = temporary.emplace().path();
            }
            // The authority is new in each run and gone at the end of this block, so clients need
            // the certificate written by the current run, and it vouches for the name "localhost".
            const CertificateAuthority authority("relay");
            const IssuedCertificate issued = authority.issue("localhost");
            relay.listen.certificateChainPEM = issued.certificatePEM;
            relay.listen.privateKeyPEM = issued.privateKeyPEM;
            caFile = folder + "/relay-ca.pem";
            writeFileAtomically(caFile, authority.certificatePEM());
        }
        RelayLog log;  // events come on the relay's thread alone, and end with server.stop()
        // Holds `print` and `log` by reference, so both must be declared before `server`: its
        // destructor stops it, and the pipes closed then still emit events. One event may give
        // several lines, or none.
        relay.events = [&print, &log](const RelayEvent& event) {
            for (const auto& line : log.lines(event, std::chrono::steady_clock::now())) {
                print(formatISO8601(nowTimestamp()) + " " + line);
            }
        };
        RelayServer server(std::move(relay));
        // An IPv6 address contains colons, so it goes in brackets to set the port apart: "::1" and
        // port 4000 print as "[::1]:4000".
        const std::string address = options->address.find(':') == std::string::npos ? options->address
                                                                                    : "[" + options->address + "]";
        // Asks the server for its port rather than the options, since with `--port 0` the system
        // picks one.
        print("listening on " + address + ":" + std::to_string(server.port()));
        if (!caFile.empty()) print("ca " + caFile);
        print(openFileLine(openFiles));
        waitForStop();
        // Must come before `log.rest`: stopping closes the open pipes, which may add to the sums,
        // and RelayLog is not thread-safe, so this thread may use it only once no more events
        // come.
        server.stop();
        for (const auto& line : log.rest(std::chrono::steady_clock::now())) {
            print(formatISO8601(nowTimestamp()) + " " + line);
        }
        print("stopped");
        return 0;
    } catch (const std::exception& error) {
        // By now unwinding has destroyed the server and any temporary folder, in that order.
        // Status 1 covers whatever was thrown in the try block, `waitForStop` included.
        std::lock_guard lock(printing);
        err << "harbinode-relay: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace harbinode
