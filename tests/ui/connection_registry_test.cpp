// The open connections' count: who is let go at the cap, and when a newcomer is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "ui/connection_registry.hpp"

namespace {

struct Counted : ui::RegisteredConnection {
    void shed() override { ++sheds; }
    int sheds = 0;
};

std::vector<std::shared_ptr<Counted>> make(int n) {
    std::vector<std::shared_ptr<Counted>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_shared<Counted>());
    return out;
}

TEST(ConnectionRegistry, AtTheCapTheConnectionIdleLongestGoesEvenBeforeItsFirstRequest) {
    // Connections accepted in a burst: their threads have not run them yet when the next arrive.
    ui::ConnectionRegistry registry(2);
    auto c = make(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry.admit(c[i])) << "connection " << i;
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(c[0]->sheds + c[1]->sheds, 2) << "the first two made room";
    EXPECT_EQ(c[2]->sheds + c[3]->sheds, 0);
}

TEST(ConnectionRegistry, OnlyIdleConnectionsAreLetGoAndAnEventSocketNever) {
    ui::ConnectionRegistry registry(3);
    auto c = make(5);
    ASSERT_TRUE(registry.admit(c[0]));
    ASSERT_TRUE(registry.admit(c[1]));
    registry.busy(c[0].get());  // answering
    registry.busy(c[1].get());
    registry.replace(nullptr, c[2]);  // an event socket
    EXPECT_FALSE(registry.admit(c[3])) << "nobody is idle: the newcomer is refused";
    EXPECT_EQ(c[0]->sheds + c[1]->sheds + c[2]->sheds, 0);
    registry.idle(c[1].get());
    ASSERT_TRUE(registry.admit(c[4]));
    EXPECT_EQ(c[1]->sheds, 1) << "the one waiting for its peer made room";
    EXPECT_EQ(c[0]->sheds + c[2]->sheds, 0);
    registry.leave(c[1].get());
    EXPECT_EQ(registry.size(), 3u);
}

TEST(ConnectionRegistry, WhereverTheyAreKeptTheOnesIdleLongestGoFirst) {
    // Enough connections to fall into every part of the registry, turning idle in a random order.
    constexpr int n = 200;
    ui::ConnectionRegistry registry(n);
    auto c = make(n);
    for (auto& one : c) {
        ASSERT_TRUE(registry.admit(one));
        registry.busy(one.get());
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) registry.idle(c[i].get());
    auto newcomers = make(n / 2);
    for (int k = 0; k < n / 2; ++k) {
        ASSERT_TRUE(registry.admit(newcomers[k]));
        EXPECT_EQ(c[order[k]]->sheds, 1) << "newcomer " << k << " let go the one idle longest";
    }
    for (int k = n / 2; k < n; ++k) EXPECT_EQ(c[order[k]]->sheds, 0) << "idle since " << k;
    for (auto& one : newcomers) EXPECT_EQ(one->sheds, 0);
    EXPECT_EQ(registry.size(), std::size_t(n));
}

}  // namespace
