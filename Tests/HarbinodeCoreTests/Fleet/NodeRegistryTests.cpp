/*
 * Checks how nodes turn into JSON and back, and how a registry keeps them in memory and, in its
 * persistent form, in a file. Building a second registry on the same path is the usual way to see
 * what really reached the disk. The file is read at construction and on reload, not on each query,
 * so two registries on one path can differ for a while. Contents that do not decode are renamed
 * aside and the table starts empty. Tests that touch the disk each use their own scratch folder
 * and so share no state.
 */
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace harbinode {
namespace {

using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// 2026-01-02T03:04:05Z
constexpr Timestamp kSeen = 1767323045.0 - kUnixEpochOffset;

// Endpoint and role are fixed and the optional fields stay unset, so two calls with the same
// arguments give equal nodes. Tests rely on this to write expected values inline.
Node makeNode(std::string id, std::string displayName, NodeStatus status = NodeStatus::reachable,
              TextSet capabilities = {"tmux"}) {
    return Node(std::move(id), std::move(displayName), "builder@studio.local", WorkRole::builder,
                std::move(capabilities), status);
}

// Sets every optional field. The capabilities are given out of alphabetical order, so the sorted
// list in the file test comes from the code and not from this input.
Node fullNode() {
    return Node("studio", "Studio", "me@studio.relay", WorkRole::builder, {"tmux", "snapshot-upload"},
                NodeStatus::busy, kSeen, "pair-1", "/home/me/bin/harbinode-agent");
}

// Keeps the order of the input, so comparing the result also checks how the registry sorted it.
std::vector<std::string> displayNames(const std::vector<Node>& nodes) {
    std::vector<std::string> names;
    for (const Node& node : nodes) names.push_back(node.displayName());
    return names;
}

// The smallest valid node object with one key replaced or removed (an absent value removes it).
std::string nodeText(const std::string& key, const std::optional<std::string>& value) {
    Json json = parseJson(R"({"id":"a","displayName":"A","endpoint":"u@a","role":"builder",
                              "capabilities":["tmux"],"status":"reachable"})");
    // The value is itself JSON text, so a string needs its own quotes inside. Passing "null"
    // stores a null under the key, while an absent value erases the key; the reading tests need
    // both.
    if (value) json[key] = parseJson(*value);
    else json.erase(key);
    return writeJson(json);
}

TEST(NodeJson, TargetsFileFormIsSortedPrettyWithEscapedSlashesAndWholeSeconds) {
    ScratchFolder folder;
    Node node = fullNode();
    node.setLastSeen(kSeen + 0.75);  // the fraction is dropped on writing
    PersistentNodeRegistry registry(folder.file("targets.json"));
    registry.registerNode(node);
    // The file is compared byte for byte, so the indent, the spaces around colons, the escaped
    // slashes and the lack of a final newline are all part of the format.
    EXPECT_EQ(readWholeFile(folder.file("targets.json")),
              "[\n"
              "  {\n"
              "    \"capabilities\" : [\n"
              "      \"snapshot-upload\",\n"
              "      \"tmux\"\n"
              "    ],\n"
              "    \"displayName\" : \"Studio\",\n"
              "    \"endpoint\" : \"me@studio.relay\",\n"
              "    \"id\" : \"studio\",\n"
              "    \"lastSeen\" : \"2026-01-02T03:04:05Z\",\n"
              "    \"relayPairID\" : \"pair-1\",\n"
              "    \"role\" : \"builder\",\n"
              "    \"status\" : \"busy\",\n"
              "    \"workerProgram\" : \"\\/home\\/me\\/bin\\/harbinode-agent\"\n"
              "  }\n"
              "]");
    // Read back, the fraction is gone, so the node is no longer equal to the one registered.
    const auto loaded = PersistentNodeRegistry(folder.file("targets.json")).allNodes();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(loaded[0] == node);
    // Rounding 5.75 seconds would have given 06, so equality with the whole-second node shows that
    // the fraction is cut off.
    EXPECT_EQ(loaded[0], fullNode());
}

TEST(NodeJson, OptionalFieldsAreLeftOutAndReadBackEqual) {
    const Node node = makeNode("a", "A");
    const Json json = node.toJson();
    EXPECT_FALSE(json.contains("lastSeen"));
    EXPECT_FALSE(json.contains("relayPairID"));
    EXPECT_FALSE(json.contains("workerProgram"));
    EXPECT_EQ(Node::fromJson(json), node);
    EXPECT_EQ(Node::fromJson(fullNode().toJson()), fullNode());
}

TEST(NodeJson, ReadingAcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // Reading is lenient about extra keys and null optionals, but strict about the rest: status
    // and role must match exactly, required keys must be present, and dates must be whole seconds
    // ending in Z.
    const Case cases[] = {
        {"minimal", nodeText("status", "\"reachable\""), true},
        {"unknown key ignored", nodeText("colour", "\"blue\""), true},
        {"null optional is absent", nodeText("relayPairID", "null"), true},
        {"whole-second date", nodeText("lastSeen", "\"2026-01-02T03:04:05Z\""), true},
        {"status with a capital", nodeText("status", "\"Busy\""), false},
        {"unknown role", nodeText("role", "\"manager\""), false},
        {"fractional date", nodeText("lastSeen", "\"2026-01-02T03:04:05.5Z\""), false},
        {"date with an offset", nodeText("lastSeen", "\"2026-01-02T03:04:05+01:00\""), false},
        {"missing endpoint", nodeText("endpoint", std::nullopt), false},
        {"missing capabilities", nodeText("capabilities", std::nullopt), false},
        {"capability not text", nodeText("capabilities", "[1]"), false},
        {"not an object", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) EXPECT_NO_THROW(Node::fromJson(parseJson(c.text)));
        else EXPECT_THROW(Node::fromJson(parseJson(c.text)), JsonDecodeError);
    }
}

TEST(NodeJson, RepeatedCapabilitiesCollapseAndCanonicalSpellingsAreOne) {
    // Four entries become two: the repeated tmux collapses, and the composed é equals e followed
    // by U+0301. The raw string leaves the escapes for the JSON parser to decode.
    const Node node = Node::fromJson(parseJson(nodeText("capabilities", R"(["tmux","tmux","caf\u00e9","cafe\u0301"])")));
    EXPECT_EQ(node.capabilities().size(), 2u);
    EXPECT_TRUE(node.capabilities().contains("cafe\u0301"));
    // Canonical equivalence does not fold case, so Tmux is a different capability.
    EXPECT_FALSE(node.capabilities().contains("Tmux"));
    // Equality compares texts under canonical equivalence.
    EXPECT_EQ(Node("caf\u00e9", "A", "u@a", WorkRole::builder, {}), Node("cafe\u0301", "A", "u@a", WorkRole::builder, {}));
    EXPECT_FALSE(Node("a", "A", "u@a", WorkRole::builder, {}) == Node("a", "a", "u@a", WorkRole::builder, {}));
}

TEST(PersistentNodeRegistry, NoFileIsEmptyAndTheFirstRegisterMakesFolderAndFile) {
    ScratchFolder folder;
    const std::string path = folder.file("data/nested/targets.json");
    PersistentNodeRegistry registry(path);
    EXPECT_TRUE(registry.allNodes().empty());
    EXPECT_FALSE(registry.movedAsidePath());
    // Constructing and querying must leave the disk alone; neither folder level exists until
    // something is registered.
    EXPECT_FALSE(std::filesystem::exists(folder.file("data")));

    EXPECT_EQ(registry.registerNode(makeNode("a", "A")), makeNode("a", "A"));
    EXPECT_EQ(PersistentNodeRegistry(path).allNodes(), std::vector<Node>{makeNode("a", "A")});
}

TEST(PersistentNodeRegistry, FilesThatDoNotDecodeLoadEmptyAndAreRenamedAside) {
    struct Case {
        const char* name;
        std::string contents;
        bool movedAside;
    };
    // An empty array is a valid file and stays in place, whereas a file of zero bytes is not JSON
    // and is moved. One bad entry or a top level that is not an array condemns the whole file.
    const Case cases[] = {
        {"empty array", "[]", false},
        {"single object", nodeText("status", "\"reachable\""), true},
        {"status Busy", "[" + nodeText("status", "\"Busy\"") + "]", true},
        {"not JSON", "[{\"id\":", true},
        {"empty file", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        writeWholeFile(folder.file("targets.json"), c.contents);
        PersistentNodeRegistry registry(folder.file("targets.json"));
        EXPECT_TRUE(registry.allNodes().empty());
        EXPECT_EQ(registry.movedAsidePath().has_value(), c.movedAside);
        if (registry.movedAsidePath()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; whatever follows the hyphen is left open.
            EXPECT_EQ(registry.movedAsidePath()->rfind(folder.file("targets.json.unreadable-"), 0), 0u);
            EXPECT_EQ(readWholeFile(*registry.movedAsidePath()), c.contents);
        }
    }
}

TEST(PersistentNodeRegistry, CorruptedFileKeepsItsBytesBesideTheNextWrite) {
    ScratchFolder folder;
    const std::string path = folder.file("targets.json");
    // The first entry is valid and only the second is bad. Nothing is salvaged into the table, so
    // the renamed file is the only place where the good node survives.
    const std::string corrupted = "[" + fullNode().toJson().dump() + "," + nodeText("status", "\"Lost\"") + "]";
    writeWholeFile(path, corrupted);

    PersistentNodeRegistry registry(path);
    ASSERT_TRUE(registry.movedAsidePath());
    // This write would have overwritten the damaged contents had they not been renamed first.
    registry.registerNode(makeNode("new", "New"));

    EXPECT_EQ(PersistentNodeRegistry(path).allNodes(), std::vector<Node>{makeNode("new", "New")});
    EXPECT_EQ(readWholeFile(*registry.movedAsidePath()), corrupted);
    const auto entries = folderEntries(folder.path());
    // Just the new file and the one put aside remain, so writing leaves no temporary file behind.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "targets.json");
}

TEST(PersistentNodeRegistry, RegisteringAKnownIdReplacesIt) {
    ScratchFolder folder;
    const std::string path = folder.file("targets.json");
    PersistentNodeRegistry registry(path);
    registry.registerNode(makeNode("a", "Old name"));
    registry.registerNode(makeNode("b", "B"));
    Node replacement = makeNode("a", "New name", NodeStatus::unavailable);
    replacement.setRelayPairID("pair-9");
    registry.registerNode(replacement);

    // The replacement comes second because the list is ordered by display name, "B" before "New
    // name", and not by when an id was first registered.
    const std::vector<Node> expected{makeNode("b", "B"), replacement};
    EXPECT_EQ(registry.allNodes(), expected);
    EXPECT_EQ(PersistentNodeRegistry(path).allNodes(), expected);
    // Counts the raw array entries, since loading folds repeated ids and would hide a stale copy
    // of "a" left in the file.
    EXPECT_EQ(parseJson(readWholeFile(path)).size(), 2u);
}

TEST(PersistentNodeRegistry, ReloadSeesWhatAnotherRegistryWroteAndDropsWhatItRemoved) {
    ScratchFolder folder;
    const std::string path = folder.file("targets.json");
    PersistentNodeRegistry shown(path);
    // This separate registry writes the file behind the back of the one above, which has already
    // done its reading.
    PersistentNodeRegistry(path).registerNode(makeNode("a", "A"));
    EXPECT_TRUE(shown.allNodes().empty());  // read once, until asked again
    shown.reload();
    EXPECT_EQ(displayNames(shown.allNodes()), std::vector<std::string>{"A"});

    // The file rewritten by someone else without "a": the table follows the file, not the union.
    PersistentNodeRegistry other(folder.file("other.json"));
    other.registerNode(makeNode("b", "B"));
    // The rename replaces the existing file, so the path now holds only "b" while the shown
    // registry still has "a" in memory.
    std::filesystem::rename(folder.file("other.json"), path);
    shown.reload();
    EXPECT_EQ(displayNames(shown.allNodes()), std::vector<std::string>{"B"});

    // A file that no longer decodes reads as empty and is put aside, as at construction.
    writeWholeFile(path, "not json");
    shown.reload();
    EXPECT_TRUE(shown.allNodes().empty());
    ASSERT_TRUE(shown.movedAsidePath());
    EXPECT_EQ(readWholeFile(*shown.movedAsidePath()), "not json");
}

TEST(PersistentNodeRegistry, ListsByDisplayNameInScalarOrderAfterComposition) {
    ScratchFolder folder;
    const std::string path = folder.file("targets.json");
    PersistentNodeRegistry registry(path);
    // A decomposed É sorts as the composed U+00C9, after every ASCII letter.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"1", "beta"}, {"2", "E\u0301mile"}, {"3", "alpha"}, {"4", "Alpha"}, {"5", "Ezra"}, {"6", "Zed"}}) {
        registry.registerNode(makeNode(id, name));
    }
    // Capitals come before small letters, so Zed precedes alpha. Without composition, the last
    // name would compare as a plain E and land between Ezra and Zed. The expected text is still
    // decomposed: composing affects the comparison, not the stored name.
    const std::vector<std::string> expected{"Alpha", "Ezra", "Zed", "alpha", "beta", "E\u0301mile"};
    EXPECT_EQ(displayNames(registry.allNodes()), expected);

    // The file's array must follow the same order as the list, so the order of registration does
    // not show in it.
    std::vector<std::string> fileOrder;
    for (const Json& node : parseJson(readWholeFile(path))) fileOrder.push_back(node["displayName"].get<std::string>());
    EXPECT_EQ(fileOrder, expected);
}

TEST(PersistentNodeRegistry, RepeatedIdInTheFileKeepsTheLaterEntry) {
    ScratchFolder folder;
    // Both entries decode, so a repeated id is not damage: the later one wins and the file stays
    // where it is.
    writeWholeFile(folder.file("targets.json"),
                   "[" + makeNode("a", "First").toJson().dump() + "," + makeNode("a", "Second").toJson().dump() + "]");
    PersistentNodeRegistry registry(folder.file("targets.json"));
    EXPECT_EQ(registry.allNodes(), std::vector<Node>{makeNode("a", "Second")});
    EXPECT_FALSE(registry.movedAsidePath());
}

TEST(PersistentNodeRegistry, FailedWriteThrowsAndKeepsTheNodeInMemory) {
    ScratchFolder folder;
    // A regular file stands where a folder is needed, so the registry can neither create the
    // folder nor write into it. Construction still succeeds, and the failure appears at the first
    // registration.
    writeWholeFile(folder.file("blocker"), "not a folder");
    PersistentNodeRegistry registry(folder.file("blocker/targets.json"));
    EXPECT_THROW(registry.registerNode(makeNode("a", "A")), FileError);
    // The exception does not undo the registration: the table is then ahead of the disk, and a
    // caller that catches the error still sees the node.
    EXPECT_EQ(registry.allNodes(), std::vector<Node>{makeNode("a", "A")});
}

TEST(PersistentNodeRegistry, ConcurrentRegistrationsAllReachTheFile) {
    ScratchFolder folder;
    const std::string path = folder.file("targets.json");
    PersistentNodeRegistry registry(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes and then goes
        // away; the registry is captured by reference because sharing it is the point.
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < 10; ++i) {
                // Ids run from "0-0" to "3-9", 4 times 10 distinct ones, so any lost registration
                // shows up as fewer than 40.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                registry.registerNode(makeNode(id, "Node " + id));
                (void)registry.allNodes();
            }
        });
    }
    // All threads must finish before the checks, both to get the final count and because they hold
    // a reference to a local registry.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registry.allNodes().size(), 40u);
    // Catches an older table being written after a newer one: memory would hold all 40 nodes while
    // the file lacked some.
    EXPECT_EQ(PersistentNodeRegistry(path).allNodes(), registry.allNodes());
}

TEST(NodeRegistry, CandidatesHoldTheExactCapabilityAndAreNotUnavailable) {
    NodeRegistry registry;
    registry.registerNode(makeNode("u", "Unknown", NodeStatus::unknown));
    registry.registerNode(makeNode("r", "Reachable", NodeStatus::reachable));
    registry.registerNode(makeNode("b", "Busy", NodeStatus::busy));
    registry.registerNode(makeNode("x", "Away", NodeStatus::unavailable));
    registry.registerNode(makeNode("o", "Other", NodeStatus::reachable, {"observe-panes"}));

    // Only unavailable rules a node out by status, so unknown and busy nodes remain candidates.
    // The result is in display name order, not ranked by readiness.
    EXPECT_EQ(displayNames(registry.candidates("tmux")), (std::vector<std::string>{"Busy", "Reachable", "Unknown"}));
    EXPECT_TRUE(registry.candidates("Tmux").empty());
    EXPECT_EQ(displayNames(registry.allNodes()),
              (std::vector<std::string>{"Away", "Busy", "Other", "Reachable", "Unknown"}));
}

TEST(NodeRegistry, UpdateStatusSetsStatusAndLastSeenOfAKnownNodeOnly) {
    NodeRegistry registry;
    registry.registerNode(makeNode("a", "A", NodeStatus::unknown));
    registry.updateStatus("a", NodeStatus::busy, kSeen);
    // An update for an id that was never registered is ignored without an error and must not
    // create a node.
    registry.updateStatus("missing", NodeStatus::busy, kSeen);

    const auto node = registry.node("a");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->status(), NodeStatus::busy);
    EXPECT_EQ(node->lastSeen(), kSeen);
    EXPECT_FALSE(registry.node("missing"));
    EXPECT_EQ(registry.allNodes().size(), 1u);

    // Registering replaces the node as a whole and merges nothing, so the last-seen time set by
    // the update above is gone and the status is reachable again.
    registry.registerNode(makeNode("a", "A again"));
    EXPECT_EQ(registry.node("a"), makeNode("a", "A again"));
}

}  // namespace
}  // namespace harbinode
