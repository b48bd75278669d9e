#pragma once
// Slows down password guessing from one client address: after a few failed sign-ins within a
// window, each further attempt has to wait a delay that doubles up to a ceiling. It counts by
// address, never by name, so nobody can lock a user out of their own account. The counts live
// in the database (tbSignInFail), so that every server of a cluster sees the same ones; times
// are wall-clock milliseconds for the same reason.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/database.hpp"

class SignInThrottle {
public:
    using Clock = std::chrono::system_clock;
    using Now = std::function<Clock::time_point()>;

    struct Limits {
        std::size_t freeFailures = 5;                        // failures before any delay
        std::chrono::seconds window = std::chrono::minutes(15);  // how long a failure counts
        std::chrono::seconds firstDelay{1};
        std::chrono::seconds maxDelay{30};
        std::size_t maxAddresses = 10000;                    // the table never grows past this
    };

    explicit SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Now now = Clock::now)
        : SignInThrottle(std::move(pool), Limits{}, std::move(now)) {}
    SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits, Now now);

    // An attempt from the address may go ahead (true) or must wait (false). An admitted attempt
    // counts as failed until succeeded() says otherwise, so attempts running at the same time
    // from one address, on any server, are counted too. Throws store::DatabaseError.
    bool admit(const std::string& address);
    // A sign-in from the address succeeded: its failures are forgotten.
    void succeeded(const std::string& address);

    // Addresses with failures still remembered.
    std::size_t size() const;

private:
    using Millis = std::int64_t;

    void forgetExpired(std::vector<Millis>& failures, Millis now) const;
    Millis delayAfter(std::size_t failures) const;
    // Whether this server's turn to sweep expired rows has come (each server sweeps once a window).
    bool sweepDue(Millis now);

    std::shared_ptr<store::ConnectionPool> pool_;
    Limits limits_;
    Now now_;
    std::size_t keep_;  // failures worth remembering: past these the delay no longer grows
    std::mutex mutex_;
    Millis lastSweep_;
};
