// The snapshot a phone shows and the record of a paired phone: wire forms, optionals left out or read from
// null, and lines that do not read.
#include "HarbinodeLink/PairedPhone.hpp"
#include "HarbinodeLink/PhoneSnapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

// Sets all the optionals and picks awkward text: a UTF-8 middle dot, a newline inside a detail,
// and slashes. The time ends in .25, which a double holds exactly, so it can be compared after a
// trip through text.
PhoneSnapshot fullSnapshot() {
    PhoneSnapshot snapshot;
    snapshot.coordinatorName = "Ana's Studio";
    snapshot.macs = {{"Build Box", "idle \xC2\xB7 12 cores"}, {"Mini", "busy\nsecond line"}};
    snapshot.pending = PhoneSnapshot::Approval{"approval-7", "Run tests", "swift test in /home/ana/app", "Build Box"};
    snapshot.running = "swift build on Mini";
    snapshot.lastResult = PhoneSnapshot::Result{"Tests", false, "1 failure", 800000000.25};
    return snapshot;
}

TEST(PhoneSnapshot, FullSnapshotIsOneLineThatReadsBack) {
    const PhoneSnapshot snapshot = fullSnapshot();
    const std::string line = writeJson(snapshot.toJson(), kWireDefault);
    // The newline in the second Mac's detail has to leave as an escape, or the snapshot would take
    // two lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\"finishedAt\":800000000.25"), std::string::npos) << line;
    EXPECT_NE(line.find("\"summary\":\"swift test in \\/home\\/ana\\/app\""), std::string::npos) << line;
    EXPECT_EQ(PhoneSnapshot::fromJson(parseJson(line)), snapshot);
}

TEST(PhoneSnapshot, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    PhoneSnapshot bare;
    bare.coordinatorName = "Studio";
    // An empty list of Macs is written as [], whereas the three unset optionals leave no key at
    // all.
    EXPECT_EQ(writeJson(bare.toJson(), kWireDefault), "{\"coordinatorName\":\"Studio\",\"macs\":[]}");

    // Unknown keys are skipped at the top level and inside a Mac's entry, and the keys may come in
    // another order than they are written.
    const PhoneSnapshot read = PhoneSnapshot::fromJson(parseJson(
        "{\"macs\":[{\"name\":\"A\",\"detail\":\"d\",\"extra\":1}],\"pending\":null,\"running\":null,"
        "\"lastResult\":null,\"coordinatorName\":\"Studio\",\"unknown\":{}}"));
    EXPECT_EQ(read.coordinatorName, "Studio");
    // The outer parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(read.macs, (std::vector<PhoneSnapshot::Node>{{"A", "d"}}));
    EXPECT_FALSE(read.pending);
    EXPECT_FALSE(read.running);
    EXPECT_FALSE(read.lastResult);
}

TEST(PhoneSnapshot, EveryFieldTakesPartInEquality) {
    const PhoneSnapshot base = fullSnapshot();
    // Nine equal copies, one for each change below; a copy left unchanged would fail the loop. The
    // arrows on pending and lastResult rely on fullSnapshot() having set both.
    std::vector<PhoneSnapshot> changed(9, base);
    changed[0].coordinatorName += "!";
    changed[1].macs.pop_back();
    changed[2].macs[0].detail = "busy";
    changed[3].pending->summary = "other";
    changed[4].pending.reset();
    changed[5].running.reset();
    changed[6].lastResult->succeeded = true;
    // Near 800000000 neighbouring doubles lie about 0.0000001 apart, so adding 0.001 really
    // changes the value.
    changed[7].lastResult->finishedAt += 0.001;
    // Swapping two entries keeps the same set of Macs, so this shows that their order counts.
    std::swap(changed[8].macs[0], changed[8].macs[1]);
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << i;
}

TEST(PhoneSnapshot, LinesThatDoNotRead) {
    // All of these are well-formed JSON, so the failure comes from reading the snapshot. An
    // optional may be absent, but one that is present has to be complete and of the right types: a
    // pending approval lacking one key fails instead of reading as none.
    const std::vector<const char*> lines = {
        "{\"macs\":[]}",
        "{\"coordinatorName\":\"S\"}",
        "{\"coordinatorName\":\"S\",\"macs\":[{\"name\":\"A\"}]}",
        "{\"coordinatorName\":\"S\",\"macs\":{}}",
        "{\"coordinatorName\":\"S\",\"macs\":[],\"pending\":{\"id\":\"a\",\"title\":\"t\",\"summary\":\"s\"}}",
        "{\"coordinatorName\":\"S\",\"macs\":[],\"running\":3}",
        "{\"coordinatorName\":\"S\",\"macs\":[],\"lastResult\":{\"title\":\"t\",\"succeeded\":true,\"message\":\"m\","
        "\"finishedAt\":\"2026-05-09T06:13:20Z\"}}",
        "{\"coordinatorName\":\"S\",\"macs\":[],\"lastResult\":{\"title\":\"t\",\"succeeded\":1,\"message\":\"m\","
        "\"finishedAt\":1}}",
        "[]",
    };
    for (const char* line : lines) EXPECT_THROW(PhoneSnapshot::fromJson(parseJson(line)), JsonDecodeError) << line;
}

TEST(PairedPhone, ReadsBackAndNeedsEveryKey) {
    const PairedPhone phone{"phone-1", "Ana's iPhone", Bytes(32, 0xfb), std::string(43, 'p')};
    const Json json = phone.toJson();
    // Bytes of 0xfb encode to text full of + and /, the two characters in which standard base64
    // differs from the URL-safe alphabet. The value "-_-_" further down uses that other alphabet
    // and must not read.
    EXPECT_EQ(json.at("approvalKey"), base64Encode(Bytes(32, 0xfb)));
    EXPECT_EQ(PairedPhone::fromJson(parseJson(writeJson(json))), phone);
    // A paired phone has no optional part, so dropping one of its four keys is an error.
    for (const char* key : {"id", "name", "approvalKey", "pairID"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(PairedPhone::fromJson(missing), JsonDecodeError) << key;
    }
    Json badKey = json;
    badKey["approvalKey"] = "-_-_";
    EXPECT_THROW(PairedPhone::fromJson(badKey), JsonDecodeError);
    // Compares the characters, not the pointers, and pins the exact text of this capability name.
    EXPECT_STREQ(PhoneCapability::approve, "approve-on-phone");
}

}  // namespace
}  // namespace harbinode
