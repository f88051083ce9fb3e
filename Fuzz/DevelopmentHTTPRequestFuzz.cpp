// Feeds arbitrary bytes, in arbitrary read steps, to the development listener's request reader.
// The first byte picks the step size; a complete request must be exactly where its header says.
#include "harbinode-agent/DevelopmentHTTPListener.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace harbinode;
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // A small limit makes the oversize path reachable with small inputs.
    DevelopmentHTTPRequestReader reader(512);
    DevelopmentHTTPRequestReader::Step outcome = DevelopmentHTTPRequestReader::Step::needMore;
    std::size_t offset = 0;
    while (offset < bytes.size() && outcome == DevelopmentHTTPRequestReader::Step::needMore) {
        const auto chunk = bytes.substr(offset, step);
        offset += chunk.size();
        outcome = reader.receive(chunk, offset >= bytes.size() && (data[0] & 0x80), false);
    }
    if (outcome == DevelopmentHTTPRequestReader::Step::complete) {
        const auto& request = *reader.request();
        const std::size_t separator = bytes.find("\r\n\r\n");
        if (separator == std::string_view::npos) std::abort();
        const DevelopmentHTTPHeader header = parseDevelopmentHTTPHeader(bytes.substr(0, separator));
        if (header.length != DevelopmentHTTPHeader::Length::declared) std::abort();
        if (request.path != header.path) std::abort();
        if (static_cast<std::uint64_t>(header.declaredLength) != request.body.size()) std::abort();
        if (bytes.substr(separator + 4, request.body.size()) != request.body) std::abort();
        if (separator + 4 + request.body.size() > 512) std::abort();
    }
    // Every route must answer or close without throwing, whatever the body.
    static const SystemClock clock;
    static const DevelopmentHTTPListener listener{[] {
        DevelopmentHTTPServices services;
        services.clock = &clock;
        return services;
    }()};
    if (outcome == DevelopmentHTTPRequestReader::Step::complete && (data[0] & 0x40)) {
        (void)listener.respond(*reader.request());
    }
    return 0;
}
