/*
 * Runs a RelayServer with test options and turns its events into values that the test's thread can
 * read or wait for. Events enter through Record::seen(), which updates the record under its mutex
 * and wakes the waiters. In the other direction, setReply() stores a reply in the same record, and
 * the server's answer callback reads it there. The query methods take the same mutex and return
 * copies.
 */
#include "Support/TestRelay.hpp"

#include "harbinode-relay/RelayServer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace harbinode::testing {

// What the relay reported, shared with the test's thread.
struct TestRelay::Record {
    // Guards the reply, the lists and the counts below; mutable because answer() is const and
    // still locks it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TestRelayReply reply = TestRelayReply::ok;
    std::vector<TestRelayHello> hellos;
    std::map<std::pair<std::string, std::string>, std::size_t> waiting;  // (pair id, role)
    std::size_t refusedClosed = 0;
    std::size_t joins = 0;

    void seen(const RelayEvent& event) {
        std::lock_guard lock(mutex);
        switch (event.kind) {
            case RelayEvent::Kind::hello:
                // The time is that of handling the event here, not of the client's sending.
                hellos.push_back({relayRoleRawValue(event.role), event.pairID, std::chrono::steady_clock::now()});
                // A hello event also carries new waiting counts, so it goes on to store them.
                [[fallthrough]];
            case RelayEvent::Kind::gaveUp:
                // The event gives totals for both roles, so they replace the stored numbers and
                // are not added to them. A joined event leaves them as they are.
                waiting[{event.pairID, "worker"}] = event.waitingWorkers;
                waiting[{event.pairID, "coordinator"}] = event.waitingCoordinators;
                break;
            case RelayEvent::Kind::joined: ++joins; break;
            case RelayEvent::Kind::refusedClosedByClient: ++refusedClosed; break;
            case RelayEvent::Kind::closed:
            case RelayEvent::Kind::refusedAddress:
            case RelayEvent::Kind::madeRoom:
            case RelayEvent::Kind::refusedWaiter:
            case RelayEvent::Kind::acceptFailing:
            case RelayEvent::Kind::acceptingAgain:
            case RelayEvent::Kind::failed: break;
        }
        // Waiters share one condition but test different values, so all are woken and each checks
        // its own.
        changed.notify_all();
    }

    RelayAnswer answer(RelayRole side) const {
        TestRelayReply mode;
        {
            std::lock_guard lock(mutex);
            mode = reply;
        }
        RelayAnswer answer;
        switch (mode) {
            // Nothing is set here: ok is RelayAnswer's default, and the cases that set one field
            // keep the other defaults.
            case TestRelayReply::ok: break;
            case TestRelayReply::splitRecords: answer.writes = {"O", "K", "\n"}; break;
            case TestRelayReply::otherLetters: answer = {{"NO\n"}, false, false, false}; break;
            case TestRelayReply::withoutLineFeed: answer = {{"OKX"}, false, false, false}; break;
            case TestRelayReply::okThenEndOfStream: answer = {{"OK"}, false, true, false}; break;
            case TestRelayReply::closeAfterOK: answer.closeAfter = true; break;
            case TestRelayReply::okWithPartnerBytes: answer.withPartnersFirstBytes = side == RelayRole::worker; break;
        }
        return answer;
    }
};

TestRelay::TestRelay(Options options) : record_(std::make_shared<Record>()) {
    // Without an authority of its own the relay uses the process-wide one, whose first use also
    // sets SSL_CERT_FILE.
    const TestCertificateAuthority& authority = options.authority ? *options.authority : trustedTestAuthority();
    const IssuedCertificate issued = authority.issue(options.certificateName);
    RelayServer::Options relay;
    relay.listen.address = options.address;
    relay.listen.port = options.port;
    relay.listen.certificateChainPEM = issued.certificatePEM;
    relay.listen.privateKeyPEM = issued.privateKeyPEM;
    // The callbacks hold the shared pointer and not this, so the record lives as long as a
    // callback that may still use it.
    relay.events = [record = record_](const RelayEvent& event) { record->seen(event); };
    relay.answer = [record = record_](RelayRole side) { return record->answer(side); };
    try {
        server_ = std::make_unique<RelayServer>(std::move(relay));
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("test relay: ") + error.what());
    }
    // With port 0 the number is known only once the server listens, so it is read back from the
    // server.
    port_ = server_->port();
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
    // Stopped before the lock is taken: a callback in progress needs the same mutex, and stopping
    // while holding it could leave both sides waiting.
    server_->stop();
    std::lock_guard lock(record_->mutex);
    // Hellos, joins and refusals stay readable after the stop.
    record_->waiting.clear();
}

void TestRelay::setReply(TestRelayReply reply) {
    std::lock_guard lock(record_->mutex);
    record_->reply = reply;
}

std::vector<TestRelayHello> TestRelay::hellos() const {
    std::lock_guard lock(record_->mutex);
    return record_->hellos;
}

bool TestRelay::waitForHellos(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(record_->mutex);
    // The condition is checked before the first wait, so earlier hellos count; false means the
    // limit passed.
    return record_->changed.wait_for(lock, limit, [&] { return record_->hellos.size() >= count; });
}

std::size_t TestRelay::waiting(const std::string& pairID, const std::string& role) const {
    std::lock_guard lock(record_->mutex);
    auto found = record_->waiting.find({pairID, role});
    return found == record_->waiting.end() ? 0 : found->second;
}

bool TestRelay::waitForWaiting(const std::string& pairID, const std::string& role, std::size_t count,
                               std::chrono::milliseconds limit) const {
    std::unique_lock lock(record_->mutex);
    // This wants equality, so a count of 0 succeeds at once for a pair id not seen yet. Just the
    // latest number is stored, so a value held briefly can be missed.
    return record_->changed.wait_for(lock, limit, [&] {
        auto found = record_->waiting.find({pairID, role});
        return (found == record_->waiting.end() ? 0 : found->second) == count;
    });
}

std::size_t TestRelay::refusedClosedByClient() const {
    std::lock_guard lock(record_->mutex);
    return record_->refusedClosed;
}

bool TestRelay::waitForRefusedClosedByClient(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, limit, [&] { return record_->refusedClosed >= count; });
}

std::size_t TestRelay::joins() const {
    std::lock_guard lock(record_->mutex);
    return record_->joins;
}

}  // namespace harbinode::testing
