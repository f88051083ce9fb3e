// Model properties: who is told, and when.
#include "HarbinodeApp/Runtime/Property.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harbinode {
namespace {

// Checks when listeners of a Property are told of a write and how long a subscription lasts. A
// Property compares the new value with the old and stays silent when they are equal, while
// AlwaysNotifyingProperty tells its listeners on every write. Listeners receive no argument and
// call get for the value, which is already the new one. A Subscription ends when cancelled or
// destroyed, so each test holds on to it for as long as it counts notifications. Card supplies the
// equality that the comparison needs.
struct Card {
    std::string id;
    std::string title;
    bool operator==(const Card&) const = default;
};

TEST(Property, NotifiesOnlyWhenTheValueChanges) {
    Property<std::optional<std::string>> progress;
    int told = 0;
    std::vector<std::optional<std::string>> seen;
    auto subscription = progress.subscribe([&] {
        ++told;
        seen.push_back(progress.get());  // listeners see the new value
    });

    const struct {
        std::optional<std::string> write;
        bool notifies;
    } writes[] = {
        {std::nullopt, false},  // equal to the initial value
        {"Reading your request\u2026", true},
        {"Reading your request\u2026", false},
        {"", true},  // empty text is not absent
        {std::nullopt, true},
        {std::nullopt, false},
    };
    int expected = 0;
    for (const auto& w : writes) {
        // The result of set says whether listeners were told. Over the six writes the running
        // total goes 0, 1, 1, 2, 3, 3.
        EXPECT_EQ(progress.set(w.write), w.notifies);
        expected += w.notifies ? 1 : 0;
        EXPECT_EQ(told, expected);
        EXPECT_EQ(progress.get(), w.write);
    }
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"Reading your request\u2026", "", std::nullopt}));
}

TEST(Property, ComparesWholeValues) {
    Property<std::vector<Card>> cards;
    int told = 0;
    auto subscription = cards.subscribe([&] { ++told; });
    cards.set({{"1", "Build"}});
    cards.set({{"1", "Build"}});  // a fresh but equal list: a repeated load redraws nothing
    cards.set({{"1", "Look"}});
    cards.set({{"1", "Look"}, {"2", "Build"}});
    EXPECT_EQ(told, 3);
}

TEST(AlwaysNotifyingProperty, NotifiesOnEveryWrite) {
    AlwaysNotifyingProperty<std::optional<Card>> pending;
    int told = 0;
    auto subscription = pending.subscribe([&] { ++told; });
    // Even writing the value it already holds, the initial nullopt, counts as a write here.
    EXPECT_TRUE(pending.set(std::nullopt));
    EXPECT_TRUE(pending.set(Card{"1", "Build"}));
    EXPECT_TRUE(pending.set(Card{"1", "Build"}));
    EXPECT_EQ(told, 3);
}

TEST(Subscription, EndsWithItsHolderAndMayEndDuringANotification) {
    Property<int> count;
    int first = 0;
    int second = 0;
    // Declared before the first listener, which captures it by reference, but filled only after
    // that listener is in place, so that the cancelled one comes later in the order.
    Subscription secondSubscription;
    auto firstSubscription = count.subscribe([&] {
        ++first;
        secondSubscription.cancel();  // ends a later listener of this very notification
    });
    secondSubscription = count.subscribe([&] { ++second; });
    count.set(1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    {
        auto scoped = count.subscribe([&] { ++second; });
        count.set(2);
    }
    count.set(3);
    // The single count comes from the scoped listener at set(2). The cancelled listener added
    // nothing, and the scoped one had ended before set(3).
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 3);

    // Outliving the property is harmless.
    Subscription outliving;
    {
        Property<int> shortLived;
        outliving = shortLived.subscribe([] {});
    }
    outliving.cancel();
}

}  // namespace
}  // namespace harbinode
