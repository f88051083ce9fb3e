// One build-and-test job of the passing fixture package, through the relay and straight to sshd, with the time of
// every step: git archive, the upload, each tmux command, every poll and the fixed waits between them. Prints a
// table per route and where the job's time goes. Built and run by Benchmarks/build-test-job inside a private
// network (ports 22 and 8443); needs root, scripts/test-setup and /usr/bin/swift.
#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"
#include "Support/GitRepository.hpp"
#include "Support/SshdServer.hpp"
#include "Support/SwiftToolchain.hpp"
#include "Support/WorkerRoad.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace harbinode;
using namespace harbinode::testing;
using Steady = std::chrono::steady_clock;

namespace {

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The start is kept beside the duration because runOnce also needs to place a call in time: the
// first call's start ends the git archive figure, and a launch ends at its start plus its
// duration.
struct Sample {
    std::string step;
    Steady::time_point start;
    double milliseconds = 0;
};

// The real connection, with the time of every call written down.
class TimedConnection final : public NodeConnectionInterface {
    // Runs the body and records one sample, whether it returns or throws. The lock is taken only
    // after the body has ended, so a slow call does not block samples() or another call, and
    // samples stand in the order in which calls finished. The body must return a value, since its
    // result is held in a variable while the sample is written.
    template <class Body>
    auto timed(const std::string& step, Body&& body) const {
        const auto start = Steady::now();
        auto record = [&] {
            std::lock_guard lock(mutex_);
            samples_.push_back(Sample{step, start, millisecondsBetween(start, Steady::now())});
        };
        try {
            auto result = body();
            record();
            return result;
        } catch (...) {
            // A failed call has cost time too, so it is recorded before the same exception goes on
            // to the job.
            record();
            throw;
        }
    }

public:
    explicit TimedConnection(NodeConnection inner) : inner_(std::move(inner)) {}

    // The two names are passed through untimed, so they add no row to the table and do not count
    // as SSH calls.
    const std::string& macID() const override { return inner_.macID(); }
    const std::string& username() const override { return inner_.username(); }
    NodeLoadReport loadReport() const override {
        return timed("load report", [&] { return inner_.loadReport(); });
    }
    void uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const override {
        // The size becomes part of the step's name, in whole KiB rounded down: 3,500 bytes give
        // "upload (3 KiB)". The returned 0 is there only because timed() needs a value to hand
        // back.
        timed("upload (" + std::to_string(archive.size() / 1024) + " KiB)", [&] {
            inner_.uploadArchive(archive, snapshotDirectory);
            return 0;
        });
    }
    TmuxCommandAcknowledgement send(const TmuxOperation& operation, const std::string& session,
                                   const std::string& window, std::optional<TmuxPaneIndex> paneIndex,
                                   std::optional<TmuxPaneID> paneID, const std::string& sourceMacID,
                                   const CapabilityApprovalSigner& signer) const override {
        // The operation's own name is the step name, and runOnce searches for "launch-tool" and
        // "observe-panes" among these, so a renamed operation must be renamed there as well.
        return timed(std::string(operation.capabilityOperation()),
                     [&] { return inner_.send(operation, session, window, paneIndex, paneID, sourceMacID, signer); });
    }

    std::vector<Sample> samples() const {
        // A copy made under the lock, so the caller can walk it without holding the mutex.
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    NodeConnection inner_;
    // Mutable because the interface's calls are const, yet each one has to add a sample.
    mutable std::mutex mutex_;
    mutable std::vector<Sample> samples_;
};

// Sleeps of the job, counted as waits.
class TimedClock final : public Clock {
public:
    Timestamp now() const override { return real_.now(); }
    std::chrono::nanoseconds sinceBoot() const override { return real_.sinceBoot(); }
    // Adds the time the sleep really took, not the time asked for, so an overrun counts as waiting
    // and not as "the rest". The lock is taken after the sleep, which keeps waited() and sleeps()
    // free meanwhile.
    void sleepFor(std::chrono::nanoseconds duration) override {
        const auto start = Steady::now();
        real_.sleepFor(duration);
        std::lock_guard lock(mutex_);
        waited_ += millisecondsBetween(start, Steady::now());
        ++sleeps_;
    }
    double waited() const {
        std::lock_guard lock(mutex_);
        return waited_;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    SystemClock real_;
    mutable std::mutex mutex_;
    double waited_ = 0;
    int sleeps_ = 0;
};

// Runs the whole job once over the given route and prints its table. An exception from the setup
// or the job leaves before anything is printed for this route.
void runOnce(WorkerRoad::Route route, double pollSeconds) {
    WorkerRoad road(route);
    GitRepository repository(uniqueRepositoryName("tally-bench"));
    repository.copyIn(std::string(HARBINODE_SOURCE_DIR) + "/Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/passing");
    repository.commitAll("the package");
    auto runner = std::make_shared<SystemProcessRunner>();
    const CommitSnapshot snapshot = CommitSnapshot::head(repository.path(), *runner);
    road.removeSnapshotAtEnd(snapshot.remoteDirectory(road.server().account().name));

    // The job gets shared pointers to the connection and the clock, and this function keeps its
    // own, to read the measurements after the run.
    auto connection = std::make_shared<TimedConnection>(road.connection());
    auto clock = std::make_shared<TimedClock>();
    const RemoteSwiftTestJob job(snapshot, connection, "mac-a", CapabilityApprovalSigner(testOwnerApprovalKey()), clock,
                                 runner);
    // Each progress line is stored with its arrival time; of these only the first one's time is
    // used below.
    std::vector<std::pair<Steady::time_point, std::string>> progress;
    const auto started = Steady::now();
    const SwiftTestSummary summary =
        job.run(RemoteSwiftTestJob::Seconds(1800), RemoteSwiftTestJob::Seconds(pollSeconds),
                [&](const std::string& line) { progress.emplace_back(Steady::now(), line); });
    const double total = millisecondsBetween(started, Steady::now());

    const auto samples = connection->samples();
    // git archive: from the "Copying" line to the start of the upload's SSH exec.
    const double archive = millisecondsBetween(progress.at(0).first, samples.at(0).start);
    std::map<std::string, std::vector<double>> byStep;
    // The map sorts steps by name, so this list keeps the order of their first calls for the
    // table.
    std::vector<std::string> order;
    double remote = 0;
    for (const Sample& sample : samples) {
        if (!byStep.contains(sample.step)) order.push_back(sample.step);
        byStep[sample.step].push_back(sample.milliseconds);
        remote += sample.milliseconds;
    }
    // The tests ran on the worker from the launch until the poll that found the shell back (at the latest).
    Steady::time_point launched = started, seenDone = started;
    for (const Sample& sample : samples) {
        // Converted to microseconds to keep the fraction: 12.345 ms becomes 12,345 µs.
        if (sample.step == "launch-tool") launched = sample.start + std::chrono::microseconds(long(sample.milliseconds * 1000));
        if (sample.step == "observe-panes") seenDone = sample.start;
    }

    std::printf("\nroute: %s   result: %s\n", route == WorkerRoad::Route::direct ? "direct (sshd on 127.0.0.1:22)"
                                                                               : "relayed (loopback port, TLS relay, relay worker)",
                writeJson(summary.toJson(), kWireDefault).c_str());
    std::printf("  %-22s %5s %10s %10s %10s\n", "step", "calls", "total ms", "median ms", "max ms");
    std::printf("  %-22s %5d %10.1f %10.1f %10.1f\n", "git archive", 1, archive, archive, archive);
    for (const std::string& step : order) {
        std::vector<double> values = byStep[step];
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double v : values) sum += v;
        // With an even number of calls the upper of the two middle values is printed, the third of
        // four. A step enters the order only along with a sample, so the list is not empty here.
        std::printf("  %-22s %5zu %10.1f %10.1f %10.1f\n", step.c_str(), values.size(), sum, values[values.size() / 2],
                    values.back());
    }
    const double waits = clock->waited();
    // What is left after the three measured parts: a job of 60,000 ms with 50,000 of waits, 8,000
    // of SSH calls and 500 of archive leaves 1,500. This holds only while those parts do not
    // overlap; time spent in two at once would be subtracted twice.
    const double other = total - waits - remote - archive;
    std::printf("  waits (%d sleeps: 3 s, 1 s, then one poll interval of %.0f s per turn): %.1f ms\n", clock->sleeps(),
                pollSeconds, waits);
    std::printf("  swift build and test on the worker: at most %.1f ms (launch to the poll that saw the shell)\n",
                millisecondsBetween(launched, seenDone));
    std::printf("  where the time goes: job %.1f ms = waits %.1f (%.0f%%) + SSH calls %.1f (%.0f%%) + git archive %.1f "
                "(%.1f%%) + the rest %.1f\n",
                total, waits, 100 * waits / total, remote, 100 * remote / total, archive, 100 * archive / total, other);
    // The first step, the upload, is left out because its time depends on the archive's size and
    // would not describe a plain command. The count drops one call for it, which fits a single
    // upload per job.
    std::printf("  one SSH call on this route: median %.1f ms over %zu calls\n", [&] {
        std::vector<double> all;
        for (const Sample& s : samples) {
            if (s.step != order.front()) all.push_back(s.milliseconds);
        }
        std::sort(all.begin(), all.end());
        return all.empty() ? 0.0 : all[all.size() / 2];
    }(), samples.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto reason = sshdUnavailableReason()) {
        std::fprintf(stderr, "build-test-job: %s\n", reason->c_str());
        return 1;
    }
    // The poll interval in seconds is optional. Text that does not begin with a number is read by
    // atof as 0.
    const double poll = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::printf("One build-and-test job of Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/passing; %s; "
                "poll every %.1f s\n",
                swiftInUse().c_str(), poll);
    try {
        // Each route gets its own server, repository and job. If the relayed run throws, the
        // direct one is not started.
        runOnce(WorkerRoad::Route::relayed, poll);
        runOnce(WorkerRoad::Route::direct, poll);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "build-test-job: %s\n", error.what());
        return 1;
    }
    return 0;
}
