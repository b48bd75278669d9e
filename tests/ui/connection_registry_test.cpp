// The open connections' count: who is let go at the cap, and when a newcomer is refused.
#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
