// event and transfer in-process against a receiver that answers like the agent: what is posted, the
// transfer record's exact text, and what is printed.
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "Support/HTTPTestServer.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"
#include "harbinode/CommandLineEvents.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>


namespace harbinode {
namespace {

using testing::Pattern;
using testing::matchesPattern;
using testing::kInvalidResponse;
using testing::HTTPTestReply;
using testing::HTTPTestServer;
using testing::RecordedRequest;
using testing::runTool;
using testing::ScratchFolder;
using testing::ToolRun;
using testing::writeWholeFile;

// Acknowledges each event as the agent does: "pong" for a ping, else "received:<kind>".
class FakeReceiver {
public:
    FakeReceiver() {
        server.answerWith([](const RecordedRequest& request) {
            const NodeEvent event = NodeEvent::fromJson(parseJson(request.body), DateForm::iso8601);
            NodeEvent ack;
            ack.id = Uuid::random();
            ack.sender = NodeRole::worker;
            ack.receiver = NodeRole::coordinator;
            ack.kind = NodeEventKind::acknowledgement;
            ack.payload = event.kind == NodeEventKind::ping ? "pong" : "received:" + std::string(rawValue(event.kind));
            ack.transferID = event.transferID;
            ack.role = WorkRole::builder;
            ack.createdAt = nowTimestamp();
            return HTTPTestReply::ok(writeJson(ack.toJson(DateForm::iso8601)));
        });
    }
    Json lastBody() const { return parseJson(server.requests().back().body); }

    HTTPTestServer server;
};

CommandLineServices servicesWithMachineInfo(const ScratchFolder& home, const std::string& machineInfo) {
    CommandLineServices services = systemCommandLineServices(home.path());
    services.machineInfoPath = home.file("machine-info");
    writeWholeFile(services.machineInfoPath, machineInfo);
    return services;
}

TEST(EventCommand, SendsAHelloOrAPingAndPrintsThePayload) {
    ScratchFolder home;
    FakeReceiver receiver;
    const std::string url = receiver.server.url("/events");

    // Without --ping the ping options are not read, not even a dangling one.
    ToolRun run = runTool({"event", "--endpoint", url, "--source", "a", "--reason", "why", "--target"}, home.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "acknowledged received:hello-from-mac-a\n");
    Json hello = receiver.lastBody();
    EXPECT_EQ(hello["kind"], "hello-from-mac-a");
    EXPECT_EQ(hello["payload"], "hello");
    EXPECT_EQ(hello["sender"], "coordinator");
    EXPECT_EQ(hello["receiver"], "worker");
    for (const char* absent : {"transferID", "role", "talkback"}) EXPECT_FALSE(hello.contains(absent)) << absent;
    EXPECT_TRUE(matchesPattern(hello["createdAt"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));

    run = runTool({"event", "--ping", "--endpoint", url, "--source", "mac-a", "--target", "mac-b"}, home.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "acknowledged pong\n");
    Json ping = receiver.lastBody();
    EXPECT_EQ(ping["kind"], "ping");
    const Json payload = parseJson(ping["payload"].get<std::string>());
    EXPECT_EQ(payload["sourceMacID"], "mac-a");
    EXPECT_EQ(payload["targetMacID"], "mac-b");
    EXPECT_EQ(payload["reason"], "Connectivity check");
    const auto firstNonce = Uuid::parse(payload["nonce"].get<std::string>());
    ASSERT_TRUE(firstNonce);

    run = runTool({"event", "--endpoint", url, "--ping", "--source", "mac-a", "--target", "mac-b", "--reason",
                   "after / reboot"},
                  home.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const Json reasoned = parseJson(receiver.lastBody()["payload"].get<std::string>());
    EXPECT_EQ(reasoned["reason"], "after / reboot");
    EXPECT_NE(Uuid::parse(reasoned["nonce"].get<std::string>()), firstNonce) << "a new nonce each time";
    EXPECT_EQ(receiver.server.requests().size(), 3u);
}

TEST(EventCommand, UsageAndReceiverFailures) {
    ScratchFolder home;
    FakeReceiver receiver;
    const std::string url = receiver.server.url("/");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"event"},
             {"event", "--endpoint", "mailto:x@y"},
             {"event", "--endpoint", url, "--ping", "--source", "a"},
             {"event", "--endpoint", url, "--ping", "--target", "b"},
             {"transfer", "--endpoint", url, "--key", "k", "--capability", "c"},
             {"transfer", "--endpoint", "worker:8787/", "--key", "k", "--capability", "c", "--summary", "s"},
         }) {
        const ToolRun run = runTool(args, home.path());
        EXPECT_EQ(run.status, 2) << args.back();
        EXPECT_EQ(run.out.rfind("harbinode export --output PATH\n", 0), 0u);
    }
    EXPECT_TRUE(receiver.server.requests().empty());

    struct Case {
        HTTPTestReply reply;
        std::string err;
    };
    const std::vector<Case> cases = {
        {HTTPTestReply::withStatus(500, "{}"), kInvalidResponse},
        {HTTPTestReply::withStatus(404), kInvalidResponse},
        {HTTPTestReply::withStatus(300), kInvalidResponse},
        {HTTPTestReply::ok("{\"kind\":\"acknowledgement\"}"), "(decode)"},
        {HTTPTestReply::ok("not json"), "(decode)"},
    };
    for (const auto& c : cases) {
        receiver.server.answer(c.reply);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"event", "--endpoint", url},
                 {"event", "--endpoint", url, "--ping", "--source", "a", "--target", "b"},
                 {"transfer", "--endpoint", url, "--key", "k", "--capability", "c", "--summary", "s"},
             }) {
            const ToolRun run = runTool(args, home.path());
            EXPECT_EQ(run.status, 1) << args[0];
            EXPECT_EQ(run.out, "");
            if (c.err == "(decode)") {
                EXPECT_EQ(run.err.rfind("harbinode: ", 0), 0u) << run.err;
                EXPECT_NE(run.err, kInvalidResponse);
            } else {
                EXPECT_EQ(run.err, c.err);
            }
        }
    }
}

TEST(TransferCommand, SendsTheRecordAsCompactTextInFieldOrder) {
    ScratchFolder home;
    FakeReceiver receiver;
    const CommandLineServices services =
        servicesWithMachineInfo(home, "PRETTY_HOSTNAME=\"Studio \\\"Desk\\\" Mac\"\n");
    const std::vector<std::string> args = {"transfer", "--endpoint", receiver.server.url("/events"), "--key",
                                           "handoff-7", "--capability", "swift-build-test", "--summary",
                                           "build a/b and \"test\""};
    const ToolRun first = runTool(args, services);
    ASSERT_EQ(first.status, 0) << first.err;
    const Json event = receiver.lastBody();
    EXPECT_EQ(event["kind"], "work-completed");
    EXPECT_EQ(event["sender"], "coordinator");
    EXPECT_EQ(event["receiver"], "worker");
    EXPECT_EQ(event["role"], "product-manager");
    EXPECT_EQ(event["talkback"], "completed");

    const std::string payload = event["payload"].get<std::string>();
    const Pattern shape(
        R"re(^\{"schemaVersion":"harbinode\.transfer\.v1","id":"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})",)re"
        R"re("idempotencyKey":"handoff-7","sourceMacID":"Studio \\"Desk\\" Mac","sourceRole":"product-manager",)re"
        R"re("targetMacID":"remote-mac","targetRole":"builder","capability":"swift-build-test",)re"
        R"re("summary":"build a\\/b and \\"test\\"","status":"proposed","attempt":0,"requiresOwnerApproval":true,)re"
        R"re("createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","updatedAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}$)re");
    const auto parts = shape.match(payload);
    ASSERT_TRUE(parts) << payload;
    EXPECT_EQ((*parts)[2], (*parts)[3]);
    EXPECT_EQ(event["transferID"], (*parts)[1]);
    EXPECT_EQ(first.out, "transfer " + (*parts)[1] + " acknowledged: received:work-completed\n");

    // The receiver reads the slash back unchanged.
    const TransferRecord record = TransferRecord::fromJson(parseJson(payload), DateForm::iso8601);
    EXPECT_EQ(record.summary(), "build a/b and \"test\"");

    // The same key again: another record with the same key.
    const ToolRun second = runTool(args, services);
    ASSERT_EQ(second.status, 0) << second.err;
    const TransferRecord again =
        TransferRecord::fromJson(parseJson(receiver.lastBody()["payload"].get<std::string>()), DateForm::iso8601);
    EXPECT_NE(again.id(), record.id());
    EXPECT_EQ(again.idempotencyKey(), "handoff-7");
}

TEST(TransferCommand, SourceIsThePrettyNameElseTheHostName) {
    ScratchFolder home;
    FakeReceiver receiver;
    auto sourceOf = [&](const CommandLineServices& services) {
        const ToolRun run = runTool({"transfer", "--endpoint", receiver.server.url("/"), "--key", "k", "--capability",
                                     "c", "--summary", "s"},
                                    services);
        EXPECT_EQ(run.status, 0) << run.err;
        return parseJson(receiver.lastBody()["payload"].get<std::string>())["sourceMacID"].get<std::string>();
    };
    EXPECT_EQ(sourceOf(servicesWithMachineInfo(home, "PRETTY_HOSTNAME='Zo\xc3\xab\xe2\x80\x99s Mac'\n")),
              "Zo\xc3\xab\xe2\x80\x99s Mac");
    const std::string hostName = localizedHostName(home.file("no-machine-info")).value_or("mac-a");
    EXPECT_EQ(sourceOf(servicesWithMachineInfo(home, "PRETTY_HOSTNAME=\n")), hostName);

    // An argument that is not UTF-8 reaches the receiver as text, not as broken JSON.
    const ToolRun broken = runTool({"transfer", "--endpoint", receiver.server.url("/"), "--key", "k\xff",
                                    "--capability", "c", "--summary", "s\xc3"},
                                   home.path());
    EXPECT_EQ(broken.status, 0) << broken.err;
    const TransferRecord record = TransferRecord::fromJson(
        parseJson(receiver.lastBody()["payload"].get<std::string>()), DateForm::iso8601);
    EXPECT_EQ(record.idempotencyKey(), "k\xef\xbf\xbd");
}

TEST(TransferCommand, BuildsAProposedRecordOfThisMachine) {
    const TransferRecord record = proposedTransfer("key", "cap", "sum", "studio", 1000);
    EXPECT_EQ(record.schemaVersion(), "harbinode.transfer.v1");
    EXPECT_EQ(record.sourceRole(), WorkRole::productManager);
    EXPECT_EQ(record.targetMacID(), "remote-mac");
    EXPECT_EQ(record.targetRole(), WorkRole::builder);
    EXPECT_EQ(record.status(), TransferStatus::proposed);
    EXPECT_EQ(record.attempt(), 0);
    EXPECT_TRUE(record.requiresOwnerApproval());
    EXPECT_FALSE(record.parentBeadID());
    EXPECT_FALSE(record.error());
    EXPECT_EQ(record.createdAt(), 1000);
    EXPECT_EQ(record.updatedAt(), 1000);
    EXPECT_NE(proposedTransfer("key", "cap", "sum", "studio", 1000).id(), record.id());
}

}  // namespace
}  // namespace harbinode
