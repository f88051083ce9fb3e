/*
 * Fills a data folder with made-up history: signed receipts, nodes, and an inbox of answered and
 * open requests. Content is picked by taking an index modulo small numbers, so it varies in a
 * known cycle, while receipt ids and commits are random. The receipts file is mostly patched from
 * patterns encoded once; the inbox builds its objects one by one and writes a file for each. Both
 * spread work with inParallel, so what workers share is read-only or split by index.
 */
#include "Support/HistoryHome.hpp"

#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace harbinode::testing {

namespace {

// Both lists have five entries and runReceipt indexes them with the same n, so a project goes with
// one node: atlas runs on Studio, beacon on Mini. A change in length alters the cycle that
// kPatterns relies on.
const std::vector<std::string> kProjects{"atlas", "beacon", "shop", "ledger", "harbour"};
const std::vector<std::string> kNodes{"Studio", "Mini", "Build Box", "Attic", "Laptop"};

const CapabilityApprovalSigner& ownerSigner() {
    // A fixed key, so separate test runs have the same owner. A local static is initialised once
    // even when inParallel's workers arrive together.
    static const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 9)));
    return signer;
}

// A plain write: history is made once, so neither fsync nor a rename per file is needed.
void writePlainFile(const std::string& path, const std::string& contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("could not create " + path);
    std::size_t offset = 0;
    while (offset < contents.size()) {
        // write may take only part of the data, so offset moves on by what was taken and the loop
        // tries the rest.
        const ssize_t written = ::write(fd, contents.data() + offset, contents.size() - offset);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            ::close(fd);
            throw std::runtime_error("could not write " + path);
        }
        offset += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

// A build-and-test run as the job reports it: the result line and the lines around it. Signed for real only when
// `signed_` is set: signing takes a quarter of a millisecond, so a year of receipts carries the owner's key and a
// signature of the real size, and only the receipts anyone looks at (the newest) are signed over their own bytes.
SignedJobReceipt runReceipt(std::size_t n, Timestamp finishedAt, std::optional<Uuid> agentRequestID, bool signed_) {
    // For n = 18: project ledger, node Attic, failed because 18 is a multiple of 9, and "Executed
    // 58 tests, with 2 failures (0 unexpected) in 3.28 seconds". A modulus used here must divide
    // RecordPattern::kPatterns, or a pattern would stand for runs it doesn't match.
    const std::string project = kProjects[n % kProjects.size()];
    const std::string node = kNodes[n % kNodes.size()];
    const bool passed = n % 9 != 0;
    const int tests = 40 + static_cast<int>(n % 60);
    const std::string result = "Executed " + std::to_string(tests) + " tests, with " + (passed ? "0" : "2") +
                               " failures (0 unexpected) in 3.2" + std::to_string(n % 10) + " seconds";
    std::vector<std::string> detail{
        "Building for debugging...",
        "[" + std::to_string(tests) + "/" + std::to_string(tests) + "] Linking " + project + "PackageTests.xctest",
        "Build complete! (12.4" + std::to_string(n % 10) + "s)",
        "Test Suite 'All tests' started at 2026-03-01 09:30:00.000",
        "Test Suite '" + project + "PackageTests.xctest' " + (passed ? "passed" : "failed"),
        result,
    };
    JobReceipt receipt(Uuid::random(), "Build and test " + project + " on " + node, "coordinator", node,
                       hexLower(secureRandomBytes(20)), passed, result, std::move(detail), finishedAt, agentRequestID,
                       std::nullopt);
    if (signed_) return SignedJobReceipt(std::move(receipt), ownerSigner());
    static const Bytes publicKey = ownerSigner().publicKeyRepresentation();
    static const Bytes signature = SignedJobReceipt(receipt, ownerSigner()).signature();
    return SignedJobReceipt(std::move(receipt), publicKey, signature);
}

// Runs make(i) for every i below count, spread over the machine's cores.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& make) {
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::thread> running;
    std::exception_ptr failure;
    std::mutex mutex;
    for (std::size_t t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            try {
                // With 4 threads and a count of 10, thread 1 makes 1, 5 and 9. No index is made
                // twice, so make may write to a slot of its own without a lock.
                for (std::size_t i = t; i < count; i += threads) make(i);
            } catch (...) {
                // An exception leaving a thread would end the process, so it is kept for the
                // caller. That thread drops the rest of its share while the others carry on; of
                // several failures, the last one stored is thrown.
                std::lock_guard lock(mutex);
                failure = std::current_exception();
            }
        });
    }
    for (std::thread& thread : running) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

namespace {

std::string recordText(const SignedJobReceipt& receipt, Timestamp savedAt) {
    const ExecutionRecord<SignedJobReceipt> record(receipt.receipt().id().upperString(), receipt, savedAt);
    return JSONFile::encodeElement(record.toJson(DateForm::iso8601), JSONFileOptions::storedFile());
}

// A version 4 UUID from 16 random bytes.
Uuid uuidFrom(const std::uint8_t* random) {
    Uuid uuid;
    std::copy(random, random + 16, uuid.bytes.begin());
    // The high half becomes the version, so 0xAB turns into 0x4B. In byte 8 the two top bits
    // become 10, the variant, so 0xFF turns into 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

// A run's record as the store writes it, with the values that differ from run to run at known places: each of
// kPatterns kinds of run is encoded once, and a receipt is a copy with its own ids, commit and times written over
// the pattern's (all of fixed width), so a hundred thousand receipts are made in about a second.
struct RecordPattern {
    // The least common multiple of the cycles 2, 5, 9, 10 and 60: n and n + 180 agree in project,
    // node, result, test count, timing digits and in whether an agent asked.
    static constexpr std::size_t kPatterns = 180;  // every combination of the n-based choices in runReceipt
    // Markers to search the text for, as long as the real values and in the same letter case. The
    // two ids differ in the last digit, so a search for one does not hit the other.
    static constexpr const char* kID = "0DDBA11A-0000-4000-8000-00000000000A";
    static constexpr const char* kAsked = "0DDBA11A-0000-4000-8000-00000000000B";
    static constexpr const char* kCommit = "0ddba11a0ddba11a0ddba11a0ddba11a0ddba11a";

    std::string text;
    std::vector<std::size_t> ids, asked, commits, finished, saved;  // where each value stands in the text

    explicit RecordPattern(std::size_t n) {
        const Timestamp finishedAt = *parseISO8601("2001-02-03T04:05:06Z");
        const Timestamp savedAt = finishedAt + 1;
        const std::optional<Uuid> request = n % 2 == 0 ? Uuid::parse(kAsked) : std::nullopt;
        const SignedJobReceipt made = runReceipt(n, finishedAt, request, false);
        const JobReceipt& r = made.receipt();
        // runReceipt draws a random id and commit, so the receipt is rebuilt with the markers in
        // their place; key and signature are carried over unchanged.
        const SignedJobReceipt receipt(JobReceipt(*Uuid::parse(kID), r.title(), r.sourceMacID(), r.targetMacName(),
                                                  std::string(kCommit), r.succeeded(), r.message(), r.detail(),
                                                  r.finishedAt(), r.agentRequestID(), r.standingRuleID()),
                                       made.signerPublicKey(), made.signature());
        text = recordText(receipt, savedAt);
        ids = places(kID);
        asked = places(kAsked);
        commits = places(kCommit);
        finished = places(formatISO8601(finishedAt));
        saved = places(formatISO8601(savedAt));
        // The id stands twice, as the record's and as the receipt's own; the asking request stands
        // once for even n and not at all for odd. A changed encoding stops here instead of having
        // values written over the wrong characters.
        if (ids.size() != 2 || asked.size() != (request ? 1u : 0u) || commits.size() != 1 || finished.size() != 1 ||
            saved.size() != 1)
            throw std::logic_error("a receipt pattern's values are not where they were put");
    }

    std::vector<std::size_t> places(const std::string& value) const {
        std::vector<std::size_t> found;
        for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1))
            found.push_back(at);
        return found;
    }

    std::string receipt(const Uuid& id, const Uuid& request, const std::string& commit, Timestamp finishedAt) const {
        std::string copy = text;
        const auto put = [&copy](const std::vector<std::size_t>& at, const std::string& value) {
            // Old and new values have the same length, so the offsets found once stay right
            // through the other replacements. For an odd pattern asked has no places, and request
            // goes unused.
            for (std::size_t place : at) copy.replace(place, value.size(), value);
        };
        put(ids, id.upperString());
        put(asked, request.upperString());
        put(commits, commit);
        put(finished, formatISO8601(finishedAt));
        put(saved, formatISO8601(finishedAt + 1));
        return copy;
    }
};

}  // namespace

void HistoryHome::writeReceipts(const std::string& dataFolder, std::size_t count, Timestamp newest) {
    createFolders(dataFolder, mode_t(0700));
    std::vector<RecordPattern> patterns;
    for (std::size_t n = 0; n < std::min(count, RecordPattern::kPatterns); ++n) patterns.emplace_back(n);
    // Two UUIDs and a commit of random bytes each, drawn at once.
    const Bytes random = secureRandomBytes(count * 52);
    std::vector<std::string> elements(count);
    inParallel(count, [&](std::size_t i) {
        // Oldest first, ten minutes apart: with a count of 3, receipt 0 finishes 1200 seconds
        // before newest and receipt 2 at newest, fractions dropped.
        const Timestamp finishedAt = std::floor(newest) - static_cast<double>(count - 1 - i) * 600;
        // 52 bytes per receipt: 16 for id, 16 for asked, 20 for the commit. Receipt 2 starts at
        // byte 104 and its commit at 136.
        const std::uint8_t* bytes = random.data() + i * 52;
        const Uuid id = uuidFrom(bytes);
        const Uuid asked = uuidFrom(bytes + 16);
        if (count - i <= 10) {
            // The newest, which the app shows, are signed over their own bytes.
            const std::optional<Uuid> request = i % 2 == 0 ? std::optional<Uuid>(asked) : std::nullopt;
            const SignedJobReceipt receipt = runReceipt(i, finishedAt, request, true);
            elements[i] = recordText(receipt, finishedAt + 1);
        } else {
            elements[i] = patterns[i % RecordPattern::kPatterns].receipt(
                id, asked, hexLower(Bytes(bytes + 32, bytes + 52)), finishedAt);
        }
    });
    JSONFile::writeEncodedArray(elements, dataFolder + "/signed-receipts.json", JSONFileOptions::storedFile());
}

void HistoryHome::writeNodes(const std::string& dataFolder, std::size_t count) {
    createFolders(dataFolder, mode_t(0700));
    PersistentNodeRegistry registry(dataFolder + "/targets.json");
    for (std::size_t i = 0; i < count; ++i) {
        // The first five keep the plain name; after that i makes it unique, so i = 7 gives "Build
        // Box 7" and the id "build-box-7".
        const std::string name = kNodes[i % kNodes.size()] + (i < kNodes.size() ? "" : " " + std::to_string(i));
        std::string id;
        for (char c : name) id += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        registry.registerNode(Node(id, name, "ana@" + id + ".relay", WorkRole::builder, TextSet{"swift-build-test"}));
    }
}

std::vector<AgentJobRequest> HistoryHome::writeInbox(const std::string& dataFolder, std::size_t answered,
                                                     std::size_t open, Timestamp now) {
    const AgentJobInbox inbox = AgentJobInbox::standard(dataFolder);
    createFolders(inbox.directory() + "/requests", mode_t(0700));
    createFolders(inbox.directory() + "/outcomes", mode_t(0700));
    const Timestamp start = std::floor(now) - 365 * 86400.0;
    // The last answered request falls about one step and 600 seconds before now, so its receipt,
    // 90 seconds later, is still in the past. The condition avoids dividing by zero when none are
    // answered.
    const double step = answered > 0 ? (365 * 86400.0 - 600) / static_cast<double>(answered) : 0;
    auto request = [](std::size_t n, Timestamp at) {
        // For n = 3: observe panes, so no project folder; node Attic is named; claude-code asks.
        // Workers call this lambda at the same time, which works because it captures nothing and
        // reads constants.
        const bool build = n % 4 != 3;
        return AgentJobRequest(Uuid::random(), build ? AgentJobRequest::Action::buildTest
                                                     : AgentJobRequest::Action::observePanes,
                               build ? std::optional<std::string>("/home/ana/src/" + kProjects[n % kProjects.size()])
                                     : std::nullopt,
                               n % 3 == 0 ? std::optional<std::string>(kNodes[n % kNodes.size()]) : std::nullopt,
                               n % 2 == 0 ? "codex" : "claude-code",
                               std::optional<std::string>("Run the tests after the change to the parser"), at);
    };
    inParallel(answered, [&](std::size_t i) {
        const AgentJobRequest filed = request(i, std::floor(start + static_cast<double>(i) * step));
        writePlainFile(inbox.requestPath(filed.id()), AgentJobInbox::encode(filed.toJson(DateForm::iso8601)));
        // Of ten requests in a row, eight finish, one is declined and one rejected. The receipt
        // carries the request's id and both file paths are made from it, so request and outcome
        // can be matched. Receipts among the last ten indexes are signed for real.
        const AgentJobOutcome outcome =
            i % 10 == 8 ? AgentJobOutcome::declined("The owner declined. Nothing was sent to Studio.")
            : i % 10 == 9 ? AgentJobOutcome::rejected("No paired Mac is called Attic.")
                          : AgentJobOutcome::finished(runReceipt(i, filed.requestedAt() + 90, filed.id(), answered - i <= 10));
        writePlainFile(inbox.outcomePath(filed.id()), AgentJobInbox::encode(outcome.toJson()));
    });
    std::vector<AgentJobRequest> waiting;
    // No outcome is written, which is what leaves these open. They are filed five seconds apart,
    // oldest first: with open = 3, at 15, 10 and 5 seconds before now.
    for (std::size_t i = 0; i < open; ++i) {
        waiting.push_back(request(i, std::floor(now) - static_cast<double>(open - i) * 5));
        writePlainFile(inbox.requestPath(waiting.back().id()),
                       AgentJobInbox::encode(waiting.back().toJson(DateForm::iso8601)));
    }
    return waiting;
}

}  // namespace harbinode::testing
