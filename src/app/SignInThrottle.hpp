#pragma once
// Slows down password guessing from one client address: after a few failed sign-ins within a
// window, each further attempt has to wait a delay that doubles up to a ceiling. It counts by
// address, never by name, so nobody can lock a user out of their own account.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Limits {
        std::size_t freeFailures = 5;                        // failures before any delay
        std::chrono::seconds window = std::chrono::minutes(15);  // how long a failure counts
        std::chrono::seconds firstDelay{1};
        std::chrono::seconds maxDelay{30};
        std::size_t maxAddresses = 10000;                    // the table never grows past this
    };

    explicit SignInThrottle(Now now = Clock::now) : SignInThrottle(Limits{}, std::move(now)) {}
    SignInThrottle(Limits limits, Now now);

    // An attempt from the address may go ahead (true) or must wait (false). An admitted attempt
    // counts as failed until succeeded() says otherwise, so attempts running at the same time
    // from one address are counted too.
    bool admit(const std::string& address);
    // A sign-in from the address succeeded: its failures are forgotten.
    void succeeded(const std::string& address);

    // Addresses with failures still remembered.
    std::size_t size() const;

private:
    using Failures = std::deque<Clock::time_point>;  // oldest first, at most freeFailures + doublings

    void forgetExpired(Failures& failures, Clock::time_point now) const;
    Clock::duration delayAfter(std::size_t failures) const;
    void sweep(Clock::time_point now);
    void makeRoom(Clock::time_point now);

    Limits limits_;
    Now now_;
    std::size_t keep_;  // failures worth remembering: past these the delay no longer grows
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Failures> failures_;
    Clock::time_point lastSweep_;
};
