// The step type both pairing screens show, and the rule that makes this machine's id from its name.
#include "HarbinodeApp/Model/PairingModel.hpp"
#include "HarbinodeApp/Model/PairingStep.hpp"
#include "HarbinodeApp/Runtime/Property.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using Kind = PairingStep::Kind;

TEST(PairingStep, CasesRestOrRunAndCompareByCaseAndValues) {
    const struct {
        PairingStep step;
        Kind kind;
        bool inProgress;
        std::string note;
    } cases[] = {
        {PairingStep(), Kind::idle, false, ""},
        {PairingStep::connecting(), Kind::connecting, true, ""},
        {PairingStep::showingCode("K7Q4-MX2P"), Kind::showingCode, true, ""},
        {PairingStep::confirmCheck("012345", "Studio"), Kind::confirmCheck, true, ""},
        {PairingStep::approveCapabilities("Studio", {"observe-panes"}), Kind::approveCapabilities, true, ""},
        {PairingStep::finished("Added Studio."), Kind::finished, false, "Added Studio."},
        {PairingStep::failed("Declined."), Kind::failed, false, "Declined."},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(row.step.kind(), row.kind);
        EXPECT_EQ(row.step.inProgress(), row.inProgress);
        EXPECT_EQ(row.step.note(), row.note);
        for (const auto& other : cases) EXPECT_EQ(row.step == other.step, &row == &other);
    }

    // Associated values count, capability lists in order; the message of finished and failed is not shared.
    EXPECT_NE(PairingStep::confirmCheck("012345", "Studio"), PairingStep::confirmCheck("012346", "Studio"));
    EXPECT_NE(PairingStep::confirmCheck("012345", "Studio"), PairingStep::confirmCheck("012345", "studio"));
    EXPECT_NE(PairingStep::approveCapabilities("S", {"a", "b"}), PairingStep::approveCapabilities("S", {"b", "a"}));
    EXPECT_NE(PairingStep::approveCapabilities("S", {"a"}), PairingStep::approveCapabilities("S", {"a", "a"}));
    EXPECT_NE(PairingStep::finished("x"), PairingStep::failed("x"));
    EXPECT_EQ(PairingStep::approveCapabilities("S", {"a", "b"}), PairingStep::approveCapabilities("S", {"a", "b"}));

    // An equal step written again tells nobody.
    Property<PairingStep> step;
    int told = 0;
    auto subscription = step.subscribe([&] { ++told; });
    step.set(PairingStep::showingCode("K7Q4-MX2P"));
    step.set(PairingStep::showingCode("K7Q4-MX2P"));
    step.set(PairingStep::confirmCheck("012345", "Studio"));
    step.set(PairingStep::confirmCheck("012345", "Studio"));
    EXPECT_EQ(told, 2);
}

TEST(PairingModelSlug, MakesAnIdFromTheMachineName) {
    const std::string fifty(50, 'a');
    const std::string thirtyNine(39, 'b');
    const struct {
        std::string name;
        std::string id;
    } cases[] = {
        {"Anna's MacBook Pro", "anna-s-macbook-pro"},
        {"build-box", "build-box"},
        {"  Build   Box 2  ", "build-box-2"},
        {"---", "mac"},
        {"", "mac"},
        {"!!! ???", "mac"},
        {fifty, std::string(40, 'a')},
        // The cut at 40 may end on "-".
        {thirtyNine + " cc", thirtyNine + "-"},
        // Folded to ASCII first, so the id passes the coordinator's rule.
        {"Zo\u00EB's Caf\u00E9", "zoe-s-cafe"},
        {"Stra\u00DFe", "strasse"},
        {"\u00C6sir", "aesir"},
        {"\u041C\u0430\u0448\u0430", "masa"},          // Cyrillic
        {"\u0391\u03B8\u03AE\u03BD\u03B1", "athena"},  // Greek
        {"Mac \u2603 Mini", "mac-mini"},                // a symbol with no Latin form
    };
    for (const auto& row : cases) {
        const std::string id = PairingModel::slug(row.name);
        EXPECT_EQ(id, row.id) << row.name;
        EXPECT_LE(id.size(), 40u);
    }
}

}  // namespace
}  // namespace harbinode
