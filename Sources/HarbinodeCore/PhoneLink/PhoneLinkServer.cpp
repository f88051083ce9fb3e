#include "HarbinodeCore/PhoneLink/PhoneLinkServer.hpp"

#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/FailureReport.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <thread>

namespace harbinode {

namespace {

std::string describe(const std::exception_ptr& failure) {
    return failureText(failure, "The snapshot could not be sent.");
}

}  // namespace

PhoneLinkServer::PhoneLinkServer(PairedPhone phone, SnapshotSource snapshot, DecisionHandler onDecision, Log log,
                                 Relay relay, std::shared_ptr<NetworkLoop> loop, std::shared_ptr<Clock> clock)
    : phone_(std::move(phone)),
      snapshot_(std::move(snapshot)),
      onDecision_(std::move(onDecision)),
      log_(std::move(log)),
      relay_(std::move(relay)),
      loop_(std::move(loop)),
      clock_(std::move(clock)) {}

void PhoneLinkServer::run(std::stop_token stop) {
    std::optional<RelayPairing> pairing;
    try {
        pairing.emplace(relay_.host, relay_.port, phone_.pairID);
    } catch (...) {
        return;
    }
    while (!stop.stop_requested()) {
        RelayPipe::Connection connection;
        try {
            connection = RelayPipe::open(*pairing, RelayRole::worker, *loop_, stop);
        } catch (...) {
            if (!clock_->pause(kPauseAfterFailedOpen, stop)) return;
            continue;
        }
        say(phone_.name + " connected");
        PairingChannel channel(connection);
        serve(channel, stop);
        say(phone_.name + " disconnected");
    }
}

void PhoneLinkServer::serve(PairingChannel& channel, std::stop_token stop) {
    std::atomic<bool> pusherEnded = false;
    std::stop_source endPusher;
    // A stop ends the link at once: the pusher is told first, so the closed channel is not reported as its
    // failure, and closing ends the reader's pending read.
    std::stop_callback passStop(stop, [&] {
        endPusher.request_stop();
        channel.close();
    });
    std::promise<void> pusherDone;
    std::jthread pusher([&] {
        pushSnapshots(channel, endPusher.get_token(), stop);
        pusherEnded = true;
        pusherDone.set_value();
    });

    // The reader: a pending read and a running handler finish even after the pusher has ended.
    while (!stop.stop_requested() && !pusherEnded) {
        std::optional<PhoneDecision> decision;
        try {
            decision = channel.receive<PhoneDecision>();
        } catch (...) {
            break;  // end of stream, an over-long line, a failed connection, a line that is no decision
        }
        try {
            onDecision_(*decision);
        } catch (...) {
            // The handler is the owner's; the link goes on whatever it does.
        }
    }
    // Closed in order once the pusher's last send is out, so the phone reads the end though its next lines may
    // be here unread. A send the phone no longer takes is ended by closing at once. The pusher is told first,
    // so the end is not reported as its failure.
    endPusher.request_stop();
    if (pusherDone.get_future().wait_for(RelayPipe::kCloseLimit) == std::future_status::ready) {
        RelayPipe::closeInOrder(*channel.connection(), stop);
    } else {
        channel.close();
    }
    pusher.join();
}

void PhoneLinkServer::pushSnapshots(PairingChannel& channel, std::stop_token stop, std::stop_token runStop) {
    // Each link starts with nothing sent, so a new link always gets the current snapshot first.
    std::optional<PhoneSnapshot> lastSent;
    while (!stop.stop_requested()) {
        try {
            PhoneSnapshot current = snapshot_();
            if (!lastSent || current != *lastSent) {
                channel.send(current);
                lastSent = std::move(current);
            }
        } catch (...) {
            // A link being ended fails its send by design; anything else is worth a line.
            if (!stop.stop_requested() && !runStop.stop_requested())
                say(phone_.name + ": " + describe(std::current_exception()));
            return;
        }
        if (!clock_->pause(kSnapshotInterval, stop)) return;
    }
}

void PhoneLinkServer::say(const std::string& line) const {
    try {
        if (log_) log_(line);
    } catch (...) {
        // The log is the owner's; the loop goes on whatever it does.
    }
}

}  // namespace harbinode
