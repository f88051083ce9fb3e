/*
 * Acts as a remote worker for tests: send and uploadArchive first write down what they were given,
 * then answer as set through respond and uploadFailure, which are read at the time of the call.
 * Left unset, both succeed. The static builders make acknowledgements, with or without an
 * observation, for a responder to return. The records are mutable because the interface's methods
 * are const yet have to append to them.
 */
#pragma once
// A worker connection that answers from a script and records every call, so a remote job's steps and loop can be
// run without a worker. Safe to use from one thread at a time.
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harbinode::testing {

class ScriptedNodeConnection final : public NodeConnectionInterface {
public:
    // Keeps its own copies of the arguments, so a test can read them after the code under test has
    // finished. The approval signer passed to send is not recorded.
    struct Call {
        TmuxOperation operation;
        std::string session;
        std::string window;
        std::optional<TmuxPaneIndex> paneIndex;
        std::optional<TmuxPaneID> paneID;
        std::string sourceMacID;
    };
    // Returns the acknowledgement, or throws as a failed call would.
    using Responder = std::function<TmuxCommandAcknowledgement(const Call& call)>;

    ScriptedNodeConnection(std::string macID = "worker-b", std::string username = "ana")
        : macID_(std::move(macID)), username_(std::move(username)) {}

    const std::string& macID() const override { return macID_; }
    const std::string& username() const override { return username_; }

    NodeLoadReport loadReport() const override {
        return NodeLoadReport(NodeLoadReport::Heat::nominal, false, std::nullopt, 0.5, 8, 0, 1000000000, 0);
    }
    void uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const override {
        // Recorded before the failure is raised, so a refused upload still shows in uploads and
        // can be told from one that was not attempted.
        uploads.emplace_back(archive, snapshotDirectory);
        if (uploadFailure) std::rethrow_exception(uploadFailure);
    }
    TmuxCommandAcknowledgement send(const TmuxOperation& operation, const std::string& session,
                                   const std::string& window, std::optional<TmuxPaneIndex> paneIndex,
                                   std::optional<TmuxPaneID> paneID, const std::string& sourceMacID,
                                   const CapabilityApprovalSigner&) const override {
        // The call is recorded before the responder runs, so a responder that throws leaves its
        // call behind, and one that decides by position can look at calls.size(). The reference it
        // receives points into calls and lasts until the next call is appended.
        calls.push_back(Call{operation, session, window, paneIndex, paneID, sourceMacID});
        if (respond) return respond(calls.back());
        return acknowledgement(TmuxCommandState::completed);
    }

    // The operations sent so far, by their kebab-case names.
    std::vector<std::string> operationNames() const {
        std::vector<std::string> names;
        for (const Call& call : calls) names.emplace_back(call.operation.capabilityOperation());
        return names;
    }

    static TmuxCommandAcknowledgement acknowledgement(TmuxCommandState state, std::string message = "done.",
                                                      std::optional<TmuxObservation> observation = std::nullopt) {
        // The id is freshly drawn, so two acknowledgements with the same text still differ.
        return TmuxCommandAcknowledgement{Uuid::random(), state, std::nullopt, std::move(message),
                                          std::move(observation), 0};
    }
    // One pane per (window, current command), indexes and ids counted from 0 and 40.
    static TmuxCommandAcknowledgement topology(const std::string& session,
                                               const std::vector<std::pair<std::string, std::string>>& panes) {
        std::vector<TmuxPaneSnapshot> snapshots;
        std::int64_t n = 0;
        for (const auto& [window, command] : panes) {
            // n runs on across windows: panes for windows a, a and b get indexes 0, 1 and 2 and
            // ids 40, 41 and 42, so b's first pane has index 2, not 0. An empty list gives a
            // completed acknowledgement with an empty topology.
            snapshots.push_back(TmuxPaneSnapshot{
                TmuxPane(TmuxSessionID(session), TmuxWindowID(window), TmuxPaneIndex(n), TmuxPaneID(40 + n)),
                TmuxPaneID(40 + n), false, false, "/home/ana", command});
            ++n;
        }
        return acknowledgement(TmuxCommandState::completed, "pane topology observed.",
                               TmuxObservation::paneTopology(TmuxPaneTopology(std::move(snapshots))));
    }
    static TmuxCommandAcknowledgement output(const std::string& session, const std::string& window,
                                             std::vector<std::string> lines) {
        return acknowledgement(TmuxCommandState::completed, "pane output captured.",
                               TmuxObservation::paneOutput(TmuxPaneOutput{
                                   TmuxPane(TmuxSessionID(session), TmuxWindowID(window), std::nullopt, std::nullopt),
                                   std::move(lines), false}));
    }

    Responder respond;
    std::exception_ptr uploadFailure;
    mutable std::vector<Call> calls;
    mutable std::vector<std::pair<Bytes, std::string>> uploads;

private:
    std::string macID_;
    std::string username_;
};

}  // namespace harbinode::testing
