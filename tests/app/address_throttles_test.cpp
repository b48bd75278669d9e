// The sign-in and registration throttles on a clock the tests move by hand, their counts in
// either database.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/RegistrationThrottle.hpp"
#include "app/SignInThrottle.hpp"
#include "store/engines.hpp"
#include "store/tables.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

class ThrottleTest : public store_test::EngineTest {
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

    // Attempts that are let through and fail against the account, all at the present moment.
    void fail(const std::string& address, int times, const std::string& account = "victim") {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(throttle().admit(address)) << address << " attempt " << i;
            throttle().failed(address, account);
        }
    }
    // Many threads at one instant, each with a throttle of its own server; returns how many got through.
    template <class Attempt>
    static int atOnce(int threads, Attempt attempt) {
        std::atomic<int> through{0};
        std::vector<std::thread> running;
        for (int i = 0; i < threads; ++i)
            running.emplace_back([&, i] {
                if (attempt(i)) ++through;
            });
        for (auto& t : running) t.join();
        return through.load();
    }
};

using SignInThrottleTest = ThrottleTest;
NETDISK_BOTH_ENGINES(SignInThrottleTest);

TEST_P(SignInThrottleTest, AfterFiveFailuresEachAttemptWaitsTwiceAsLongUpToThirtySeconds) {
    fail("10.0.0.1", 5);
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
        const auto last = now;
        now = last + delay - 1ms;
        EXPECT_FALSE(throttle().admit("10.0.0.1")) << "refused just before " << delay.count() << " s";
        now = last + delay;
        EXPECT_TRUE(throttle().admit("10.0.0.1")) << "admitted after " << delay.count() << " s";
        throttle().failed("10.0.0.1", "victim");
    }
    EXPECT_TRUE(throttle().admit("10.0.0.2")) << "another address is counted on its own";
}

// The guesser's pattern: four guesses at the victim, a sign-in to an account of their own, and
// again. The own success forgets only the own account's failures; the guesses stay counted.
TEST_P(SignInThrottleTest, ASuccessForgetsOnlyThatAccountsFailuresFromThatAddress) {
    fail("10.0.0.1", 4, "victim");
    ASSERT_TRUE(throttle().admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1", "own");
    fail("10.0.0.1", 1, "victim");
    EXPECT_FALSE(throttle().admit("10.0.0.1")) << "the fifth guess at the victim makes the next wait";
    now += 1s;
    ASSERT_TRUE(throttle().admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1", "own");
    EXPECT_FALSE(throttle().admit("10.0.0.1")) << "the own sign-in took the turn and freed no guess";
    // The victim's own success from elsewhere frees nothing here; from here it frees all.
    throttle().succeeded("10.0.0.2", "victim");
    now += 2s;
    EXPECT_TRUE(throttle().admit("10.0.0.1"));
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1", "victim");
    EXPECT_TRUE(throttle().admit("10.0.0.1"));
    EXPECT_EQ(throttle().size(), 0u);
}

// Once the most failures worth keeping are kept, failures at one's own account take no other
// account's place: a later own success cannot empty the row.
TEST_P(SignInThrottleTest, OwnFailuresAtTheCeilingNeverPushOutAnothersGuesses) {
    fail("10.0.0.1", 5, "victim");
    for (int i = 0; i < 20; ++i) {
        now += 30s;
        ASSERT_TRUE(throttle().admit("10.0.0.1")) << i;
        throttle().failed("10.0.0.1", i < 5 ? "victim" : "own");
    }
    throttle().succeeded("10.0.0.1", "own");
    now += 29s;
    EXPECT_FALSE(throttle().admit("10.0.0.1")) << "the victim's guesses keep the longest delay";
}

TEST_P(SignInThrottleTest, OnlyFailuresOfTheLastFifteenMinutesCount) {
    // One failure a minute: the fifth makes the next wait.
    for (int minute = 0; minute < 5; ++minute) {
        now = Clock::time_point{} + std::chrono::minutes(minute);
        fail("10.0.0.1", 1);
    }
    now += 500ms;
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    // At fifteen minutes the first has expired: four remain, no delay, and the fifth again blocks.
    now = Clock::time_point{} + 15min;
    fail("10.0.0.1", 1);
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
    const auto failAt = [&](const char* address, int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(small.admit(address)) << address;
            small.failed(address, "x");
        }
    };
    failAt("a", 5);
    at(300ms);
    failAt("b", 1);
    at(400ms);
    failAt("c", 5);
    at(500ms);
    ASSERT_FALSE(small.admit("a"));
    failAt("d", 1);
    EXPECT_EQ(small.size(), 3u);
    EXPECT_TRUE(small.admit("a")) << "a, whose last failure was oldest, made room for d";
    EXPECT_FALSE(small.admit("c")) << "c is still counted";
    EXPECT_EQ(small.size(), 3u);
    // Entries whose failures have all expired are swept.
    now += 15min;
    failAt("e", 1);
    EXPECT_EQ(small.size(), 1u);
}

// Two servers on one database count one address together: what one refuses after the other's
// failures, and a success on either clears it for both.
TEST_P(SignInThrottleTest, ServersOnOneDatabaseShareTheCounts) {
    auto otherPool = std::make_shared<store::ConnectionPool>(address(), 2);
    SignInThrottle other(otherPool, clock);
    for (int i = 0; i < 5; ++i) {
        SignInThrottle& server = i % 2 ? other : throttle();
        ASSERT_TRUE(server.admit("10.0.0.1")) << i;
        server.failed("10.0.0.1", "victim");
    }
    EXPECT_FALSE(other.admit("10.0.0.1"));
    EXPECT_FALSE(throttle().admit("10.0.0.1"));
    EXPECT_EQ(other.size(), 1u);
    now += 1s;
    ASSERT_TRUE(other.admit("10.0.0.1"));
    throttle().succeeded("10.0.0.1", "victim");
    EXPECT_TRUE(other.admit("10.0.0.1"));
    EXPECT_EQ(throttle().size(), 0u);
}

// Attempts at one instant from one address on several servers: while nothing has failed they
// all go ahead; once the address must wait, exactly one of them takes the turn.
TEST_P(SignInThrottleTest, AttemptsAtOnceOnSeveralServersWaitOnlyForFailures) {
    constexpr int kServers = 4, kAttempts = 5;
    std::vector<std::unique_ptr<SignInThrottle>> servers;
    std::vector<std::shared_ptr<store::ConnectionPool>> pools;
    for (int i = 0; i < kServers; ++i) {
        pools.push_back(std::make_shared<store::ConnectionPool>(address(), 2));
        servers.push_back(std::make_unique<SignInThrottle>(pools.back(), clock));
    }
    const auto burst = [&] {
        return atOnce(kServers, [&](int i) {
            int through = 0;
            for (int k = 0; k < kAttempts; ++k) through += servers[i]->admit("10.0.0.9");
            return through == kAttempts;
        });
    };
    EXPECT_EQ(burst(), kServers) << "no failure, no wait";
    fail("10.0.0.9", 5);
    now += 1s;
    int taken = atOnce(kServers * kAttempts, [&](int i) { return servers[i % kServers]->admit("10.0.0.9"); });
    EXPECT_EQ(taken, 1) << "of " << kServers * kAttempts << " attempts once the delay had passed";
}

using RegistrationThrottleTest = ThrottleTest;
NETDISK_BOTH_ENGINES(RegistrationThrottleTest);

TEST_P(RegistrationThrottleTest, TwentyAnHourPerAddressCountedOnEveryServer) {
    RegistrationThrottle::Limits limits;
    RegistrationThrottle first(pool_, limits, clock);
    auto otherPool = std::make_shared<store::ConnectionPool>(address(), 2);
    RegistrationThrottle second(otherPool, limits, clock);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE((i % 2 ? second : first).admit("10.0.0.1")) << i;
        now += 1min;
    }
    EXPECT_FALSE(first.admit("10.0.0.1"));
    EXPECT_FALSE(second.admit("10.0.0.1"));
    EXPECT_TRUE(first.admit("10.0.0.2")) << "another address has its own";
    // An hour after the first, one place is free again.
    now = Clock::time_point{} + 1h;
    EXPECT_TRUE(second.admit("10.0.0.1"));
    EXPECT_FALSE(first.admit("10.0.0.1"));
}

TEST_P(RegistrationThrottleTest, RegistrationsAtOnceAreCountedBeforeTheyFinish) {
    RegistrationThrottle::Limits limits;
    limits.perWindow = 3;
    std::vector<std::shared_ptr<store::ConnectionPool>> pools;
    std::vector<std::unique_ptr<RegistrationThrottle>> servers;
    for (int i = 0; i < 4; ++i) {
        pools.push_back(std::make_shared<store::ConnectionPool>(address(), 2));
        servers.push_back(std::make_unique<RegistrationThrottle>(pools.back(), limits, clock));
    }
    EXPECT_EQ(atOnce(12, [&](int i) { return servers[i % 4]->admit("10.0.0.1"); }), 3);
    EXPECT_EQ(servers[0]->size(), 1u);
}

}  // namespace
