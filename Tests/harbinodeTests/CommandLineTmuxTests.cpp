/*
 * Runs the tmux subcommands in-process and checks their exit status, their printed text and the
 * JSON they post. A local HTTP server plays the worker: it acknowledges each envelope and records
 * it, so a test can read back what was sent. Two fixtures pair that server with a fresh home
 * folder and a full set of options, to which a test adds its own. Other tests leave options out to
 * find the order in which they are read, since the first error hides later ones and a missing key
 * file shows that signing was not reached.
 */
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/HTTPTestServer.hpp"
#include "Support/ScratchFolder.hpp"
#include "harbinode/CommandLineTool.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace harbinode {
namespace {

using testing::kPaneError;
using testing::HTTPTestReply;
using testing::HTTPTestServer;
using testing::RecordedRequest;
using testing::runTool;
using testing::ScratchFolder;
using testing::ToolRun;

// Answers every envelope like a worker would: an acknowledgement naming it, in a state chosen per call.
class FakeWorker {
public:
    // The handler captures this, so the object must stay where it was built. It looks at states
    // only when a request arrives, which lets a test fill that list after construction.
    FakeWorker() {
        server.answerWith([this](const RecordedRequest& request) {
            const Json envelope = parseJson(request.body);
            // Counts from 0 and also goes into the message, so the first reply says "answer 0".
            // Tests use that number to tell which request a printed line belongs to.
            const std::size_t index = answered++;
            // Requests past the end of the list get completed. With states {blocked, failed} the
            // third request is completed, and with an empty list every one is.
            const TmuxCommandState state = index < states.size() ? states[index] : TmuxCommandState::completed;
            // The acknowledgement repeats the envelope's own id. Parsing is dereferenced
            // unchecked, so an envelope without a valid id is not something this handler can
            // answer.
            TmuxCommandAcknowledgement ack{*Uuid::parse(envelope["id"].get<std::string>()), state, std::nullopt,
                                           "answer " + std::to_string(index), std::nullopt, nowTimestamp()};
            return HTTPTestReply::ok(writeJson(ack.toJson(DateForm::iso8601)));
        });
    }
    std::string url() const { return server.url("/tmux"); }
    // Parses the recorded bodies afresh on each call and returns them by value, one per recorded
    // request.
    std::vector<Json> envelopes() const {
        std::vector<Json> bodies;
        for (const auto& request : server.requests()) bodies.push_back(parseJson(request.body));
        return bodies;
    }

    HTTPTestServer server;
    // The state for the first request, the second and so on. Set it before the command runs.
    std::vector<TmuxCommandState> states;
    // Grows for the lifetime of the object and is not reset, so a test that wants to start again
    // at states[0] needs a new worker.
    std::size_t answered = 0;
};

// gtest builds a new fixture for each test, so every test starts with no recorded requests and no
// key file. Within one test, several sends share both.
class TmuxEnvelopeCommand : public ::testing::Test {
protected:
    // tmux-envelope with a complete set of options, the given ones first (so they win).
    ToolRun send(std::vector<std::string> options, bool approved = true) {
        std::vector<std::string> args = {"tmux-envelope"};
        // Because the program takes the first occurrence, {"--session", "x"} here replaces the
        // "build" added below. The same trick swaps the endpoint in a later test.
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& word : std::vector<std::string>{"--endpoint", worker.url(), "--session", "build",
                                                                "--window", "main", "--source", "mac-a", "--target",
                                                                "mac-b", "--key-file", keyFile()}) {
            args.push_back(word);
        }
        if (approved) args.push_back("--approved");
        return runTool(args, home.path());
    }
    // Only names the path. The program itself creates the file when it first signs, which is why
    // several tests check that it is still absent.
    std::string keyFile() const { return home.file("owner.key"); }
    // Returns a copy, since envelopes() builds a temporary list. That list must not be empty, so
    // call this only after a send that reached the worker.
    Json lastOperation() const { return worker.envelopes().back()["command"]["operation"]; }

    ScratchFolder home;
    FakeWorker worker;
};

// Rebuilds the expected digest without the program's own encoder: SHA-256, in lower-case hex, over
// compact JSON with sorted keys. For observe-panes in session build the text is
// {"capability":"tmux","operation":"observe-panes","requestedAccess":"read","scope":{"tmux":{"session":"build"}}}.
// The arguments are inserted as they are, so they must not need JSON escaping.
std::string digestOf(const std::string& operation, const std::string& access, const std::string& session) {
    const std::string payload = R"({"capability":"tmux","operation":")" + operation + R"(","requestedAccess":")" +
                                access + R"(","scope":{"tmux":{"session":")" + session + R"("}}})";
    return hexLower(sha256(payload));
}

std::string lowerCased(std::string text) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Checks every part of one envelope against values worked out here, down to the signature. The
// path contains a space to show that it travels as a single value.
TEST_F(TmuxEnvelopeCommand, PostsAnEnvelopeThatVerifiesIndependently) {
    const ToolRun run = send({"--operation", "change-directory", "--path", "/tmp/src dir", "--pane-index", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "completed: answer 0\n");

    const auto requests = worker.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/tmux");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    const Json envelope = parseJson(requests[0].body);
    EXPECT_EQ(envelope["sourceMacID"], "mac-a");
    EXPECT_EQ(envelope["targetMacID"], "mac-b");
    EXPECT_EQ(envelope["state"], "approved");
    EXPECT_EQ(envelope["requiresOwnerApproval"], true);
    // The approval appears only inside signedApproval, next to its signature.
    EXPECT_FALSE(envelope.contains("approval"));
    const Json expectedCommand = Json::parse(
        R"({"pane":{"session":{"value":"build"},"window":{"value":"main"},"index":0},"operation":{"changeDirectory":{"path":"/tmp/src dir"}}})");
    // Comparing the whole object also proves that nothing extra is sent: there is no pane id,
    // because none was given, and the index is a number, not a string.
    EXPECT_EQ(envelope["command"], expectedCommand);

    const std::string key = envelope["idempotencyKey"];
    // Five characters for "tmux-" and 36 for a UUID with its hyphens.
    ASSERT_EQ(key.size(), 5u + 36u);
    EXPECT_EQ(key.substr(0, 5), "tmux-");
    ASSERT_TRUE(Uuid::parse(key.substr(5)).has_value());
    // Parsing accepts the text and upperString writes it back; equality shows that the key was in
    // upper case to begin with.
    EXPECT_EQ(Uuid::parse(key.substr(5))->upperString(), key.substr(5));
    const auto created = parseISO8601(envelope["createdAt"].get<std::string>());
    ASSERT_TRUE(created.has_value());
    EXPECT_LT(std::fabs(*created - nowTimestamp()), 60.0);

    const Json& signedApproval = envelope["signedApproval"];
    const Json& approval = signedApproval["approval"];
    EXPECT_EQ(approval["requestDigest"], digestOf("change-directory", "execute", "build"));
    EXPECT_EQ(approval["sourceMacID"], "mac-a");
    EXPECT_EQ(approval["targetMacID"], "mac-b");
    const Timestamp issued = *parseISO8601(approval["issuedAt"].get<std::string>());
    const Timestamp expires = *parseISO8601(approval["expiresAt"].get<std::string>());
    // An approval is valid for exactly 300 seconds, which is five minutes, counted from its own
    // issue time.
    EXPECT_EQ(expires - issued, 300.0);

    // The canonical bytes, written out by hand: sorted keys, lower-case id, whole seconds since 1970.
    const auto seconds = [](Timestamp t) { return std::to_string(static_cast<long long>(std::trunc(unixSeconds(t)))); };
    // Any change in key order, spacing or letter case on the signing side makes the check below
    // fail. The id has to be lowered first, because the signed form uses lower case whatever the
    // JSON shows.
    const std::string canonical = R"({"expiresAtSeconds":)" + seconds(expires) + R"(,"id":")" +
                                  lowerCased(approval["id"].get<std::string>()) + R"(","issuedAtSeconds":)" +
                                  seconds(issued) + R"(,"requestDigest":")" +
                                  approval["requestDigest"].get<std::string>() +
                                  R"(","sourceMacID":"mac-a","targetMacID":"mac-b"})";
    // The program made this file during the run above. It holds the bare 32-byte private key, from
    // which the public key is derived again for comparison.
    const Bytes ownerKey = bytesOf(*readFileIfExists(keyFile()));
    ASSERT_EQ(ownerKey.size(), 32u);
    const Bytes publicKey = Ed25519PrivateKey::fromRaw(ownerKey).publicKey();
    EXPECT_EQ(*base64Decode(signedApproval["signerPublicKey"].get<std::string>()), publicKey);
    const Bytes signature = *base64Decode(signedApproval["signature"].get<std::string>());
    EXPECT_TRUE(ed25519Verify(publicKey, bytesOf(canonical), signature));
    // One added space must break the signature; otherwise a verifier that accepts everything would
    // pass the line above.
    EXPECT_FALSE(ed25519Verify(publicKey, bytesOf(canonical + " "), signature));
}

// Each row gives the options, the JSON they must become and the access level that is signed. In
// this table observing and capturing are read, creating sessions, windows or panes and setting
// mouse mode are write, and the remaining operations are execute.
TEST_F(TmuxEnvelopeCommand, ReadsEachOperationIntoItsCommandAndAccess) {
    struct Case {
        std::vector<std::string> options;
        std::string expectedOperation;  // JSON of the operation
        // The name used in the digest. It matches the word given to --operation, not the
        // camel-case key in the JSON.
        std::string capabilityOperation;
        std::string access;
    };
    // The line counts 1 and 200 are the two ends of the accepted range. The row with only --text
    // shows that send is the default operation, and "~/src" must arrive with its tilde not
    // expanded.
    const std::vector<Case> cases = {
        {{"--operation", "observe-panes"}, R"({"observePanes":{}})", "observe-panes", "read"},
        {{"--operation", "capture-pane", "--lines", "1"}, R"({"capturePane":{"lines":1}})", "capture-pane", "read"},
        {{"--operation", "capture-pane", "--lines", "200"}, R"({"capturePane":{"lines":200}})", "capture-pane", "read"},
        {{"--text", "echo hi"}, R"({"send":{"text":"echo hi"}})", "send", "execute"},
        {{"--operation", "ensure-session"}, R"({"ensureSession":{}})", "ensure-session", "write"},
        {{"--operation", "new-window"}, R"({"newWindow":{}})", "new-window", "write"},
        {{"--operation", "new-pane"}, R"({"newPane":{}})", "new-pane", "write"},
        {{"--operation", "print-working-directory"}, R"({"printWorkingDirectory":{}})", "print-working-directory", "execute"},
        {{"--operation", "list-directory", "--path", "~/src"}, R"({"listDirectory":{"path":"~/src"}})", "list-directory", "execute"},
        {{"--operation", "find-files", "--pattern", "*.swift", "--root", "/src"},
         R"({"findFiles":{"root":"/src","pattern":"*.swift"}})", "find-files", "execute"},
        {{"--operation", "interrupt"}, R"({"interrupt":{}})", "interrupt", "execute"},
        {{"--operation", "focus", "--client", "/dev/pts/3"}, R"({"focus":{"client":"/dev/pts/3"}})", "focus", "execute"},
        {{"--operation", "mouse-mode", "--enabled", "false"}, R"({"mouseMode":{"enabled":false}})", "mouse-mode", "write"},
        {{"--operation", "mouse-mode", "--enabled", "true"}, R"({"mouseMode":{"enabled":true}})", "mouse-mode", "write"},
    };
    for (const auto& c : cases) {
        const ToolRun run = send(c.options);
        ASSERT_EQ(run.status, 0) << c.capabilityOperation << ": " << run.err;
        // All rows share one worker, so the newest envelope is the one this row sent.
        EXPECT_EQ(lastOperation(), Json::parse(c.expectedOperation)) << c.capabilityOperation;
        EXPECT_EQ(worker.envelopes().back()["signedApproval"]["approval"]["requestDigest"],
                  digestOf(c.capabilityOperation, c.access, "build"))
            << c.capabilityOperation;
    }
}

TEST_F(TmuxEnvelopeCommand, ReadsLaunchToolOptions) {
    // Both lists drop empty parts: "a,,b" split at commas gives a and b, and ":/usr/bin::/bin:"
    // split at colons gives /usr/bin and /bin. The options also come in a mixed order, which must
    // make no difference.
    const ToolRun run = send({"--operation", "launch-tool", "--arguments", "a,,b", "--access", "administrator",
                              "--tool-id", "swift", "--executable", "/usr/bin/swift", "--search-paths",
                              ":/usr/bin::/bin:"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json plan = lastOperation()["launchTool"]["_0"];
    EXPECT_EQ(plan["toolID"], "swift");
    EXPECT_EQ(plan["executable"], "/usr/bin/swift");
    EXPECT_EQ(plan["arguments"], Json::parse(R"(["a","b"])"));
    EXPECT_EQ(plan["searchPaths"], Json::parse(R"(["/usr/bin","/bin"])"));
    // For launch-tool the signed access level comes from --access, while the operations in the
    // table above have a fixed one.
    EXPECT_EQ(worker.envelopes().back()["signedApproval"]["approval"]["requestDigest"],
              digestOf("launch-tool", "administrator", "build"));

    const ToolRun noArguments = send({"--operation", "launch-tool", "--access", "execute", "--tool-id", "swift",
                                      "--executable", "/usr/bin/swift", "--search-paths", "/usr/bin"});
    ASSERT_EQ(noArguments.status, 0) << noArguments.err;
    // Leaving out --arguments is allowed and sends an empty list; the key is still there.
    EXPECT_EQ(lastOperation()["launchTool"]["_0"]["arguments"], Json::array());
}

// Two kinds of refusal are told apart. A missing option or an unknown word gives status 2 with the
// usage text on standard output, while a value that is present but not acceptable gives status 1
// with a message on standard error.
TEST_F(TmuxEnvelopeCommand, RefusesBadValuesWithTheirStatus) {
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string err;  // "usage" for the usage text on standard output
    };
    // Some rows sit close to a border. Line counts 0 and 201 lie just outside the range, and an
    // empty --lines is a bad value while a missing one is a usage error. The long pane id does not
    // fit in 64 bits. For launch-tool, write is a known access level that is refused with status
    // 1, but root is no level at all and gives status 2.
    const std::vector<Case> cases = {
        {{"--operation", "capture-pane", "--lines", "0"}, 1, kPaneError},
        {{"--operation", "capture-pane", "--lines", "201"}, 1, kPaneError},
        {{"--operation", "capture-pane", "--lines", "ten"}, 1, kPaneError},
        {{"--operation", "capture-pane", "--lines", ""}, 1, kPaneError},
        {{"--operation", "capture-pane"}, 2, "usage"},
        {{"--pane-index", "-1", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--pane-index", "x", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--pane-id", "-3", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--pane-id", "99999999999999999999", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--session", "bad name", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--window", "a:b", "--operation", "observe-panes"}, 1, kPaneError},
        {{"--operation", "mouse-mode", "--enabled", "yes"}, 2, "usage"},
        {{"--operation", "mouse-mode", "--enabled", "True"}, 2, "usage"},
        {{"--operation", "snapshot"}, 2, "usage"},
        {{"--operation", "attach"}, 2, "usage"},
        {{"--operation", "Observe-panes"}, 2, "usage"},
        {{}, 2, "usage"},  // "send" by default, and no --text
        {{"--operation", "send", "--text", "two\nlines"}, 1, kPaneError},
        {{"--operation", "change-directory", "--path", "/tmp; rm -rf /"}, 1, kPaneError},
        {{"--operation", "focus", "--client", "/dev/ttys001"}, 1, kPaneError},
        {{"--operation", "launch-tool", "--access", "write", "--tool-id", "t", "--executable", "/bin/t",
          "--search-paths", "/bin"}, 1, kPaneError},
        {{"--operation", "launch-tool", "--access", "root", "--tool-id", "t", "--executable", "/bin/t",
          "--search-paths", "/bin"}, 2, "usage"},
        {{"--operation", "launch-tool", "--access", "execute", "--tool-id", "t", "--executable", "/bin/t"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        const ToolRun run = send(c.options);
        // Joins the options into one string, so that a failure names its row.
        std::string label;
        for (const auto& word : c.options) label += word + " ";
        EXPECT_EQ(run.status, c.status) << label << run.err;
        if (c.err == "usage") {
            // 31 is the length of that first usage line with its newline, so the rest of the usage
            // text can change freely.
            EXPECT_EQ(run.out.substr(0, 31), "harbinode export --output PATH\n") << label;
            EXPECT_EQ(run.err, "") << label;
        } else {
            EXPECT_EQ(run.err, c.err) << label;
            EXPECT_EQ(run.out, "") << label;
        }
    }
    // Checked once after the loop, which covers every row, because they all use the same worker
    // and key file.
    EXPECT_TRUE(worker.server.requests().empty()) << "nothing invalid was sent";
    EXPECT_FALSE(fileExists(keyFile())) << "no key is made before the command is valid";
}

TEST_F(TmuxEnvelopeCommand, ChecksTheEndpointThenTheApprovalFlag) {
    // The flag is needed even for observe-panes, which only reads.
    const ToolRun unapproved = send({"--operation", "observe-panes"}, false);
    EXPECT_EQ(unapproved.status, 2);
    EXPECT_EQ(unapproved.err, "harbinode: owner approval flag is required for a mutating tmux envelope\n");
    EXPECT_EQ(unapproved.out, "");

    for (const char* endpoint : {"ftp://127.0.0.1/tmux", "not a url", "/tmux"}) {
        // The result is the same with and without the flag, which shows that the endpoint is
        // checked first.
        for (bool approved : {true, false}) {
            const ToolRun run = send({"--endpoint", endpoint, "--operation", "observe-panes"}, approved);
            EXPECT_EQ(run.status, 2) << endpoint;
            // The tenth character is what counts: usage text begins with "harbinode" and a space,
            // error messages with "harbinode" and a colon.
            EXPECT_EQ(run.out.substr(0, 10), "harbinode ") << endpoint;
            EXPECT_EQ(run.err, "");
        }
    }
    // Pane options are read after the flag: a bad index without the flag still gets the flag's message.
    const ToolRun both = send({"--pane-index", "-1", "--operation", "observe-panes"}, false);
    EXPECT_EQ(both.status, 2);
    EXPECT_TRUE(worker.server.requests().empty());
}

TEST_F(TmuxEnvelopeCommand, ReadsSourceAndTargetAfterTheCommandAndBeforeTheKey) {
    const std::string url = worker.url();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The tab in the first row is refused with status 1 although --source is missing too, so the
    // command was checked earlier. The second row lacks --source and the third only --target; both
    // give status 2.
    const std::vector<Case> cases = {
        // The command is validated before --source is reached.
        {{"tmux-envelope", "--endpoint", url, "--approved", "--session", "s", "--window", "w", "--text", "a\tb"}, 1},
        {{"tmux-envelope", "--endpoint", url, "--approved", "--session", "s", "--window", "w", "--text", "hi"}, 2},
        {{"tmux-envelope", "--endpoint", url, "--approved", "--session", "s", "--window", "w", "--text", "hi",
          "--source", "a", "--key-file", keyFile()}, 2},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(c.args, home.path());
        EXPECT_EQ(run.status, c.status) << run.err;
    }
    EXPECT_FALSE(fileExists(keyFile())) << "the key is loaded only after --source and --target";
    // The first two rows name no key file, so a key made too early would appear at this default
    // path instead.
    EXPECT_FALSE(fileExists(home.file(".harbinode/dev-approval.key")));
    EXPECT_TRUE(worker.server.requests().empty());
}

TEST_F(TmuxEnvelopeCommand, AnOperationOptionGivenLastMeansSend) {
    // Built by hand because send() adds more words after its options, and --operation has to be
    // the very last one. With no word to take, it counts as not given.
    const ToolRun run = runTool({"tmux-envelope", "--approved", "--endpoint", worker.url(), "--session", "s",
                                 "--window", "w", "--source", "a", "--target", "b", "--key-file", keyFile(), "--text",
                                 "echo last", "--operation"},
                                home.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lastOperation(), Json::parse(R"({"send":{"text":"echo last"}})"));
}

TEST_F(TmuxEnvelopeCommand, AValueOptionTakesTheNextWordWhateverItIs) {
    // The session becomes "--window" (a valid name) and the window the word after the first "--window".
    const ToolRun run = send({"--session", "--window", "--operation", "observe-panes"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json pane = worker.envelopes().back()["command"]["pane"];
    // Looking up an option searches for its name and takes the word behind it without using that
    // word up. So "--operation" can be the window's name here and still introduce observe-panes.
    EXPECT_EQ(pane["session"]["value"], "--window");
    EXPECT_EQ(pane["window"]["value"], "--operation");
}

TEST_F(TmuxEnvelopeCommand, FirstOccurrenceOfAnOptionCounts) {
    // With the one the fixture adds, --session appears three times; the earliest decides, and
    // later ones are ignored without an error.
    const ToolRun run = send({"--session", "first", "--session", "second", "--operation", "new-window",
                              "--operation", "interrupt"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json envelope = worker.envelopes().back();
    EXPECT_EQ(envelope["command"]["pane"]["session"]["value"], "first");
    EXPECT_EQ(envelope["command"]["operation"], Json::parse(R"({"newWindow":{}})"));
}

// Ids and idempotency keys must be new for each run, even for the same command, or a repeat could
// not be told from the first. The signer stays the same because the second run reads the key file
// that the first one wrote.
TEST_F(TmuxEnvelopeCommand, TwoRunsMakeDifferentEnvelopesAndApprovals) {
    ASSERT_EQ(send({"--operation", "observe-panes"}).status, 0);
    ASSERT_EQ(send({"--operation", "observe-panes"}).status, 0);
    const auto envelopes = worker.envelopes();
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_NE(envelopes[0]["id"], envelopes[1]["id"]);
    EXPECT_NE(envelopes[0]["idempotencyKey"], envelopes[1]["idempotencyKey"]);
    EXPECT_NE(envelopes[0]["signedApproval"]["approval"]["id"], envelopes[1]["signedApproval"]["approval"]["id"]);
    EXPECT_EQ(envelopes[0]["signedApproval"]["signerPublicKey"], envelopes[1]["signedApproval"]["signerPublicKey"]);
}

TEST_F(TmuxEnvelopeCommand, PrintsRefusalsWithStatusZeroAndFailsOnBadReplies) {
    worker.states = {TmuxCommandState::blocked, TmuxCommandState::failed};
    const ToolRun blocked = send({"--operation", "observe-panes"});
    // Status 0 means that the worker gave a valid answer, not that the operation worked. A script
    // has to read the word before the colon.
    EXPECT_EQ(blocked.status, 0);
    EXPECT_EQ(blocked.out, "blocked: answer 0\n");
    const ToolRun failed = send({"--operation", "observe-panes"});
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.out, "failed: answer 1\n");

    // From here on the server gives a fixed reply instead of a matching acknowledgement. The body
    // is valid JSON, but the status 500 is enough for a refusal.
    worker.server.answer(HTTPTestReply::withStatus(500, "{}"));
    const ToolRun error = send({"--operation", "observe-panes"});
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.err, "harbinode: Mac event receiver returned an invalid response.\n");
    EXPECT_EQ(error.out, "");

    worker.server.answer(HTTPTestReply::ok(std::string(131073, ' ')));
    EXPECT_EQ(send({"--operation", "observe-panes"}).err, "harbinode: Mac event receiver returned an invalid response.\n");
}

TEST_F(TmuxEnvelopeCommand, AHostileWorkerCannotWriteControlCharactersToTheTerminal) {
    // The message carries real escape bytes that would clear a terminal and then show a line
    // looking like success, followed by a newline.
    worker.server.answerWith([](const RecordedRequest& request) {
        const Json envelope = parseJson(request.body);
        Json ack = TmuxCommandAcknowledgement{*Uuid::parse(envelope["id"].get<std::string>()), TmuxCommandState::failed,
                                              std::nullopt, "\x1b[2J\x1b[Hcompleted: build passed\n", std::nullopt,
                                              nowTimestamp()}
                       .toJson(DateForm::iso8601);
        return HTTPTestReply::ok(writeJson(ack));
    });
    const ToolRun printed = send({"--operation", "observe-panes"});
    EXPECT_EQ(printed.status, 0);
    // Control bytes are printed as a backslash, x and two hex digits: escape becomes \x1b and the
    // worker's newline \x0a. The only real newline is the one the program adds, so one reply stays
    // on one line.
    EXPECT_EQ(printed.out, "failed: \\x1b[2J\\x1b[Hcompleted: build passed\\x0a\n");

    // A value that does not decode is quoted in the error, and made visible there too.
    worker.server.answerWith([](const RecordedRequest&) {
        return HTTPTestReply::ok(R"({"envelopeID":"00000000-0000-0000-0000-000000000000","state":"\u001b]0;x\u0007",)"
                                 R"("message":"m","createdAt":"2026-01-01T00:00:00Z"})");
    });
    const ToolRun refused = send({"--operation", "observe-panes"});
    EXPECT_EQ(refused.status, 1);
    // Looks for the raw byte anywhere in the message; the next check looks for its visible form.
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\\x1b]0;x\\x07"), std::string::npos) << refused.err;
}

TEST_F(TmuxEnvelopeCommand, DefaultKeyLivesInTheHomeDataFolder) {
    // Spelled out in full because send() always passes --key-file, which would hide the default.
    std::vector<std::string> args = {"tmux-envelope", "--endpoint", worker.url(), "--approved", "--session", "s",
                                     "--window", "w", "--operation", "observe-panes", "--source", "a", "--target", "b"};
    const ToolRun run = runTool(args, home.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto key = readFileIfExists(home.file(".harbinode/dev-approval.key"));
    ASSERT_TRUE(key.has_value());
    // Deriving the public key from the stored file proves that this file was the one used to sign,
    // not merely that it exists.
    EXPECT_EQ(*base64Decode(worker.envelopes().back()["signedApproval"]["signerPublicKey"].get<std::string>()),
              Ed25519PrivateKey::fromRaw(bytesOf(*key)).publicKey());
}

// ---------------------------------------------------------------------------------------------
class TmuxCanaryCommand : public ::testing::Test {
protected:
    // Passes every option the canary reads. The endpoint is a parameter so that a test can aim it
    // at another worker or at text that is no URL.
    ToolRun canary(const std::string& endpoint, bool approved = true) {
        std::vector<std::string> args = {"tmux-canary", "--endpoint", endpoint, "--source", "mac-a", "--target",
                                         "mac-b", "--session", "build", "--window", "main", "--path", "/src",
                                         "--pattern", "*.swift", "--key-file", home.file("owner.key")};
        if (approved) args.push_back("--approved");
        return runTool(args, home.path());
    }
    ScratchFolder home;
    FakeWorker worker;
};

// One command posts four envelopes in a fixed order and goes on after either accepted or
// completed. Each finished step prints its name and state; unlike tmux-envelope, it leaves out the
// worker's message.
TEST_F(TmuxCanaryCommand, SendsFourStepsThatSucceedWhenAcceptedOrCompleted) {
    worker.states = {TmuxCommandState::accepted, TmuxCommandState::completed, TmuxCommandState::accepted,
                     TmuxCommandState::accepted};
    const ToolRun run = canary(worker.url());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "change-directory: accepted\nprint-working-directory: completed\nlist-directory: accepted\n"
              "find-files: accepted\n");
    const auto envelopes = worker.envelopes();
    ASSERT_EQ(envelopes.size(), 4u);
    // The single --path is used three times: as the folder to change to, the one to list and the
    // root of the search.
    const std::vector<std::string> operations = {R"({"changeDirectory":{"path":"/src"}})",
                                                 R"({"printWorkingDirectory":{}})",
                                                 R"({"listDirectory":{"path":"/src"}})",
                                                 R"({"findFiles":{"root":"/src","pattern":"*.swift"}})"};
    const std::vector<std::string> names = {"change-directory", "print-working-directory", "list-directory",
                                            "find-files"};
    std::set<std::string> keys;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(envelopes[i]["command"]["operation"], Json::parse(operations[i]));
        // The canary names only session and window, so neither a pane index nor a pane id may be
        // present.
        EXPECT_FALSE(envelopes[i]["command"]["pane"].contains("index"));
        EXPECT_FALSE(envelopes[i]["command"]["pane"].contains("id"));
        const std::string key = envelopes[i]["idempotencyKey"];
        EXPECT_EQ(key.rfind("canary-", 0), 0u);
        // Seven characters for "canary-" and 36 for the UUID.
        EXPECT_EQ(key.size(), 7u + 36u);
        keys.insert(key);
        // Each step is signed for its own operation name, so an approval for one step does not
        // carry the digest of another.
        EXPECT_EQ(envelopes[i]["signedApproval"]["approval"]["requestDigest"], digestOf(names[i], "execute", "build"));
    }
    // A set drops duplicates, so a size of four means that no two steps share a key.
    EXPECT_EQ(keys.size(), 4u);
}

TEST_F(TmuxCanaryCommand, StopsAtTheFirstStepThatDoesNotSucceed) {
    struct Case {
        std::vector<TmuxCommandState> states;
        std::string out;
        // How many envelopes the worker must have received, counting the one that stopped the run.
        std::size_t sent;
    };
    // In the second row two accepted steps are followed by a failed one: three lines are printed,
    // three envelopes are sent and find-files is not reached. Dispatched and approved stop the run
    // as well, since they say nothing yet about tmux having taken the command.
    const std::vector<Case> cases = {
        {{TmuxCommandState::blocked}, "change-directory: blocked\n", 1},
        {{TmuxCommandState::accepted, TmuxCommandState::accepted, TmuxCommandState::failed},
         "change-directory: accepted\nprint-working-directory: accepted\nlist-directory: failed\n", 3},
        {{TmuxCommandState::dispatched}, "change-directory: dispatched\n", 1},
        {{TmuxCommandState::approved}, "change-directory: approved\n", 1},
    };
    for (const auto& c : cases) {
        // A new worker for each row starts its count at 0; a shared one would carry on past the
        // states of the row before.
        FakeWorker fresh;
        fresh.states = c.states;
        const ToolRun run = canary(fresh.url());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        // A stopped run gives status 1 without an error message, because the last line on standard
        // output already names the step and its state.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(fresh.server.requests().size(), c.sent);
    }
}

TEST_F(TmuxCanaryCommand, ChecksTheFlagFirstAndLeavesTheSchemeToTheClient) {
    // The endpoint is bad as well, yet the message is about the flag. This is the reverse of
    // tmux-envelope, which looks at the endpoint first.
    const ToolRun unapproved = canary("not a url", false);
    EXPECT_EQ(unapproved.status, 2);
    EXPECT_EQ(unapproved.err, "harbinode: owner approval flag is required for the tmux canary\n");
    EXPECT_EQ(unapproved.out, "");

    const ToolRun notURL = canary("not a url");
    EXPECT_EQ(notURL.status, 2);
    EXPECT_EQ(notURL.out.substr(0, 10), "harbinode ");

    // This text is a well-formed URL, so it gets past the option check and is refused only when
    // the request is made, with status 1. In tmux-envelope the same scheme is a usage error with
    // status 2.
    const ToolRun ftp = canary("ftp://127.0.0.1:1/tmux");
    EXPECT_EQ(ftp.status, 1);
    EXPECT_EQ(ftp.out, "");
    EXPECT_EQ(ftp.err, "harbinode: unsupported URL\n");

    // A reply that is not a valid acknowledgement ends the canary at its first step.
    worker.server.answer(HTTPTestReply::withStatus(404));
    const ToolRun missing = canary(worker.url());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "harbinode: Mac event receiver returned an invalid response.\n");
}

TEST_F(TmuxCanaryCommand, ReadsItsOptionsInOrderBeforeLoadingTheKey) {
    const std::string keyFile = home.file("owner.key");
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    // Each run leaves out what comes after the point it checks.
    const std::vector<Case> cases = {
        {{"--endpoint", "not a url", "--source", "a"}, 2},
        {{"--endpoint", worker.url()}, 2},
        {{"--endpoint", worker.url(), "--source", "a", "--target", "b", "--session", "bad name"}, 1},
        {{"--endpoint", worker.url(), "--source", "a", "--target", "b", "--session", "s", "--window", "w",
          "--path", "/src"}, 2},
    };
    // The flag and key file are given in each run, so only the options in the row decide where it
    // stops.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"tmux-canary", "--approved", "--key-file", keyFile};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = runTool(args, home.path());
        EXPECT_EQ(run.status, c.status) << c.options.back() << ": " << run.err;
    }
    // Every row names the same key file, so one check after the loop covers them all.
    EXPECT_FALSE(fileExists(keyFile)) << "the signer is loaded after --pattern";
    EXPECT_TRUE(worker.server.requests().empty());
}

// ---------------------------------------------------------------------------------------------
TEST(TmuxSSHEnvelopeCommand, ReadsFlagPaneAndOperationBeforeAnythingElse) {
    ScratchFolder home;
    // Starts with no options filled in, unlike the fixtures above. Each call therefore stops at
    // the first thing that is missing or wrong, and no SSH server is needed.
    auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"tmux-ssh-envelope"};
        args.insert(args.end(), options.begin(), options.end());
        return runTool(args, home.path());
    };
    // The session name is bad too, but the flag is looked at first.
    const ToolRun unapproved = run({"--session", "bad name"});
    EXPECT_EQ(unapproved.status, 2);
    EXPECT_EQ(unapproved.err, "harbinode: owner approval is required for the SSH capability envelope\n");

    // There is no --operation here either, which would give status 2; status 1 shows that the pane
    // is read before the operation.
    const ToolRun badSession = run({"--approved", "--session", "bad name", "--window", "w"});
    EXPECT_EQ(badSession.status, 1);
    EXPECT_EQ(badSession.err, kPaneError);

    const ToolRun badIndex = run({"--approved", "--pane-index", "-1", "--session", "s", "--window", "w"});
    EXPECT_EQ(badIndex.status, 1);
    EXPECT_EQ(badIndex.err, kPaneError);

    // With --text alone, tmux-envelope would assume send. This subcommand has no default operation
    // and shows the usage text.
    const ToolRun noOperation = run({"--approved", "--session", "s", "--window", "w", "--text", "hi"});
    EXPECT_EQ(noOperation.status, 2);
    EXPECT_EQ(noOperation.out.substr(0, 10), "harbinode ");

    // Everything up to signing is complete, so the missing host key option is what stops this run.
    const ToolRun noHostKey = run({"--approved", "--session", "s", "--window", "w", "--operation", "observe-panes",
                                   "--source", "a", "--target", "b", "--key-file", home.file("owner.key")});
    EXPECT_EQ(noHostKey.status, 2) << "--host-key-file is required";

    const ToolRun missingFile = run({"--approved", "--session", "s", "--window", "w", "--operation", "observe-panes",
                                     "--source", "a", "--target", "b", "--key-file", home.file("owner.key"),
                                     "--host-key-file", home.file("absent.pub")});
    // Leaving the option out is a usage error, but naming a file that does not exist is a failure
    // at run time, so the status changes from 2 to 1.
    EXPECT_EQ(missingFile.status, 1);
    EXPECT_EQ(missingFile.err.rfind("harbinode: ", 0), 0u);
    EXPECT_TRUE(fileExists(home.file("owner.key"))) << "the envelope was signed before the host key was read";
}

}  // namespace
}  // namespace harbinode
