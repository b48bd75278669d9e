// The sign-in throttle on a clock the tests move by hand.
#include <gtest/gtest.h>

#include "app/SignInThrottle.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

class SignInThrottleTest : public ::testing::Test {
protected:
    Clock::time_point now{};
    SignInThrottle::Now clock = [this] { return now; };
    SignInThrottle throttle{clock};

    // Attempts that are let through and fail, all at the present moment.
    void fail(const std::string& address, int times) {
        for (int i = 0; i < times; ++i) ASSERT_TRUE(throttle.admit(address)) << address << " attempt " << i;
    }
};

TEST_F(SignInThrottleTest, AfterFiveFailuresEachAttemptWaitsTwiceAsLongUpToThirtySeconds) {
    fail("10.0.0.1", 5);
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
        const auto last = now;
        now = last + delay - 1ms;
        EXPECT_FALSE(throttle.admit("10.0.0.1")) << "refused just before " << delay.count() << " s";
        now = last + delay;
        EXPECT_TRUE(throttle.admit("10.0.0.1")) << "admitted after " << delay.count() << " s";
    }
    EXPECT_TRUE(throttle.admit("10.0.0.2")) << "another address is counted on its own";
}

TEST_F(SignInThrottleTest, ASuccessClearsTheAddress) {
    fail("10.0.0.1", 5);
    ASSERT_FALSE(throttle.admit("10.0.0.1"));
    now += 1s;
    ASSERT_TRUE(throttle.admit("10.0.0.1"));
    throttle.succeeded("10.0.0.1");
    EXPECT_EQ(throttle.size(), 0u);
    fail("10.0.0.1", 5);
    EXPECT_FALSE(throttle.admit("10.0.0.1"));
}

TEST_F(SignInThrottleTest, OnlyFailuresOfTheLastFifteenMinutesCount) {
    // One failure a minute: the fifth makes the next wait.
    for (int minute = 0; minute < 5; ++minute) {
        now = Clock::time_point{} + std::chrono::minutes(minute);
        ASSERT_TRUE(throttle.admit("10.0.0.1")) << minute;
    }
    now += 500ms;
    EXPECT_FALSE(throttle.admit("10.0.0.1"));
    // At fifteen minutes the first has expired: four remain, no delay, and the fifth again blocks.
    now = Clock::time_point{} + 15min;
    EXPECT_TRUE(throttle.admit("10.0.0.1"));
    EXPECT_FALSE(throttle.admit("10.0.0.1"));
    // Long after the last, nothing is remembered.
    now += 15min;
    fail("10.0.0.1", 5);
}

TEST_F(SignInThrottleTest, TheTableStaysBounded) {
    SignInThrottle::Limits limits;
    limits.maxAddresses = 3;
    SignInThrottle small(limits, clock);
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

}  // namespace
