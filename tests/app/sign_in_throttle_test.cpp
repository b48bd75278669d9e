// The sign-in throttle on a clock the tests move by hand, its counts in either database.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/SignInThrottle.hpp"
#include "store/engines.hpp"
#include "store/tables.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

class SignInThrottleTest : public store_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        pool_ = std::make_shared<store::ConnectionPool>(address(), 2);
        throttle_.emplace(pool_, clock);
    }
    void TearDown() override {
        throttle_.reset();
        pool_.reset();
        EngineTest::TearDown();
    }

    Clock::time_point now{};
    SignInThrottle::Now clock = [this] { return now; };
    std::shared_ptr<store::ConnectionPool> pool_;
    std::optional<SignInThrottle> throttle_;
    SignInThrottle& throttle() { return *throttle_; }

    // Attempts that are let through and fail, all at the present moment.
    void fail(const std::string& address, int times) {
        for (int i = 0; i < times; ++i) ASSERT_TRUE(throttle().admit(address)) << address << " attempt " << i;
    }
};

NETDISK_BOTH_ENGINES(SignInThrottleTest);

TEST_P(SignInThrottleTest, AfterFiveFailuresEachAttemptWaitsTwiceAsLongUpToThirtySeconds) {
    fail("10.0.0.1", 5);
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
        const auto last = now;
        now = last + delay - 1ms;
        EXPECT_FALSE(throttle().admit("10.0.0.1")) << "refused just before " << delay.count() << " s";
        now = last + delay;
        EXPECT_TRUE(throttle().admit("10.0.0.1")) << "admitted after " << delay.count() << " s";
    }
    EXPECT_TRUE(throttle().admit("10.0.0.2")) << "another address is counted on its own";
}

TEST_P(SignInThrottleTest, ASuccessClearsTheAddress) {
    fail("10.0.0.1", 5);
    ASSERT_FALSE(throttle().admit("10.0.0.1"));
    now += 1s;
    ASSERT_TRUE(throttle().admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1");
    EXPECT_EQ(throttle().size(), 0u);
    fail("10.0.0.1", 5);
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
}

TEST_P(SignInThrottleTest, OnlyFailuresOfTheLastFifteenMinutesCount) {
    // One failure a minute: the fifth makes the next wait.
    for (int minute = 0; minute < 5; ++minute) {
        now = Clock::time_point{} + std::chrono::minutes(minute);
        ASSERT_TRUE(throttle().admit("10.0.0.1")) << minute;
    }
    now += 500ms;
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    // At fifteen minutes the first has expired: four remain, no delay, and the fifth again blocks.
    now = Clock::time_point{} + 15min;
    EXPECT_TRUE(throttle().admit("10.0.0.1"));
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    // Long after the last, nothing is remembered.
    now += 15min;
    fail("10.0.0.1", 5);
}

TEST_P(SignInThrottleTest, TheTableStaysBounded) {
    SignInThrottle::Limits limits;
    limits.maxAddresses = 3;
    SignInThrottle small(pool_, limits, clock);
    const auto at = [&](std::chrono::milliseconds t) { now = Clock::time_point{} + t; };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.admit("a"));
    at(300ms);
    ASSERT_TRUE(small.admit("b"));
    at(400ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.admit("c"));
    at(500ms);
    ASSERT_FALSE(small.admit("a"));
    ASSERT_TRUE(small.admit("d"));
    EXPECT_EQ(small.size(), 3u);
    EXPECT_TRUE(small.admit("a")) << "a, whose last failure was oldest, made room for d";
    EXPECT_FALSE(small.admit("c")) << "c is still counted";
    EXPECT_EQ(small.size(), 3u);
    // Entries whose failures have all expired are swept.
    now += 15min;
    ASSERT_TRUE(small.admit("e"));
    EXPECT_EQ(small.size(), 1u);
}

// Two servers on one database count one address together: what one refuses after the other's
// failures, and a success on either clears it for both.
TEST_P(SignInThrottleTest, ServersOnOneDatabaseShareTheCounts) {
    auto otherPool = std::make_shared<store::ConnectionPool>(address(), 2);
    SignInThrottle other(otherPool, clock);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((i % 2 ? other : throttle()).admit("10.0.0.1")) << i;
    EXPECT_FALSE(other.admit("10.0.0.1"));
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    EXPECT_EQ(other.size(), 1u);
    now += 1s;
    ASSERT_TRUE(other.admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1");
    EXPECT_TRUE(other.admit("10.0.0.1"));
    EXPECT_EQ(throttle().size(), 1u);
}

// Attempts at the same moment from one address, on several servers: each is counted, so no more
// than the free ones get through before the delay.
TEST_P(SignInThrottleTest, AttemptsAtOnceOnSeveralServersAreAllCounted) {
    constexpr int kServers = 4, kAttempts = 5;
    std::vector<std::unique_ptr<SignInThrottle>> servers;
    std::vector<std::shared_ptr<store::ConnectionPool>> pools;
    for (int i = 0; i < kServers; ++i) {
        pools.push_back(std::make_shared<store::ConnectionPool>(address(), 2));
        servers.push_back(std::make_unique<SignInThrottle>(pools.back(), clock));
    }
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < kAttempts; ++k)
                if (servers[i]->admit("10.0.0.9")) ++admitted;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 5) << "of " << kServers * kAttempts << " attempts at one instant";
}

}  // namespace
