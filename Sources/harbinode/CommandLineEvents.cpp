/*
 * Posts one event to another machine's endpoint, waits for the answer and prints its payload.
 * Greetings and transfers start from coordinatorEvent, which gives them a fresh id and the
 * direction from coordinator to worker; a ping is built as a NodePing instead. A transfer is made
 * as a record first, then written as JSON into the payload of such an event and linked to it by
 * id.
 */
#include "harbinode/CommandLineEvents.hpp"

#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

// Used as the record's source when this machine yields no localized host name.
constexpr const char* kUnnamedSourceMacID = "mac-a";
constexpr const char* kTransferTargetMacID = "remote-mac";

NodeEvent coordinatorEvent(NodeEventKind kind, std::string payload, Timestamp now) {
    NodeEvent event;
    event.id = Uuid::random();
    event.sender = NodeRole::coordinator;
    event.receiver = NodeRole::worker;
    event.kind = kind;
    event.payload = std::move(payload);
    event.createdAt = now;
    return event;
}

}  // namespace

TransferRecord proposedTransfer(std::string idempotencyKey, std::string capability, std::string summary,
                                std::string sourceMacID, Timestamp now) {
    // The record id is random on each call, so two calls with one idempotency key give records
    // that share the key but not the id. Both times at the end are the same `now`.
    return TransferRecord(Uuid::random(), std::move(idempotencyKey), std::nullopt, std::move(sourceMacID),
                          WorkRole::productManager, kTransferTargetMacID, WorkRole::builder, std::move(capability),
                          std::move(summary), TransferStatus::proposed, 0, true, std::nullopt, now, now);
}

void runEvent(CommandLine& line) {
    const std::string endpoint = line.endpoint();
    const NodeEventClient client(line.http(), line.clock(), line.services().httpTimeout);
    NodeEvent answer;
    if (line.has("--ping")) {
        std::string source = line.value("--source");
        std::string target = line.value("--target");
        // Of the three ping texts only the reason has a default.
        const std::string reason = line.has("--reason") ? line.value("--reason") : std::string(kDefaultPingReason);
        answer = client.ping(NodePing(Uuid::random(), std::move(source), std::move(target), reason), endpoint);
    } else {
        answer = client.send(coordinatorEvent(NodeEventKind::helloFromMacA, "hello", line.clock().now()), endpoint);
    }
    line.out() << "acknowledged " << visibleControlCharacters(answer.payload) << '\n';
}

void runTransfer(CommandLine& line) {
    const std::string endpoint = line.endpoint();
    // Arguments are bytes; the record carries text.
    std::string key = repairUtf8(line.value("--key"));
    std::string capability = repairUtf8(line.value("--capability"));
    std::string summary = repairUtf8(line.value("--summary"));
    // Read once, so the record and the event that carries it bear the same time.
    const Timestamp now = line.clock().now();
    const TransferRecord record =
        proposedTransfer(std::move(key), std::move(capability), std::move(summary),
                         localizedHostName(line.services().machineInfoPath).value_or(kUnnamedSourceMacID), now);
    // Compact, in the record's field order, "/" written "\/".
    NodeEvent event =
        coordinatorEvent(NodeEventKind::workCompleted, writeJson(record.toJson(DateForm::iso8601)), now);
    // The event keeps its own random id; transferID is what links it to the record in the payload,
    // and it is the id printed below.
    event.transferID = record.id();
    event.role = WorkRole::productManager;
    event.talkback = TalkbackSignal::completed;
    const NodeEvent answer =
        NodeEventClient(line.http(), line.clock(), line.services().httpTimeout).send(event, endpoint);
    line.out() << "transfer " << record.id().upperString() << " acknowledged: "
               << visibleControlCharacters(answer.payload) << '\n';
}

}  // namespace harbinode
