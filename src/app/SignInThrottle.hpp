#pragma once
// Slows down password guessing from one client address: after a few failed sign-ins within a
// window, each further attempt from the address has to wait a delay after the last one, a delay
// that doubles up to a ceiling. Only failed checks count, so sign-ins running at the same time
// (an office behind one address in the morning) never refuse each other. Each failure is kept
// with the account it was against, and a success forgets only that account's failures from the
// address: signing in to one's own account never frees guesses at another's. It counts by
// address, never by name alone, so nobody can lock a user out of their own account elsewhere.
// The failures live in the database (tbSignInFail), so every server of a cluster sees the same.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/AddressBook.hpp"

class SignInThrottle {
public:
    using Clock = AddressBook::Clock;
    using Now = AddressBook::Now;

    struct Limits {
        std::size_t freeFailures = 5;                            // failures before any delay
        std::chrono::seconds window = std::chrono::minutes(15);  // how long a failure counts
        std::chrono::seconds firstDelay{1};
        std::chrono::seconds maxDelay{30};
        std::size_t maxAddresses = 10000;                        // the table never grows past this
    };

    explicit SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Now now = Clock::now)
        : SignInThrottle(std::move(pool), Limits{}, std::move(now)) {}
    SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits, Now now);

    // An attempt from the address may go ahead (true) or must wait (false). While the address
    // has to wait between attempts, an admitted attempt takes the turn: the next one, here or on
    // another server, waits a whole delay after it. Throws store::DatabaseError.
    bool admit(const std::string& address);
    // The check of an admitted attempt against the account failed.
    void failed(const std::string& address, const std::string& account);
    // A sign-in to the account from the address succeeded: its failures there are forgotten.
    void succeeded(const std::string& address, const std::string& account);

    // Addresses with failures still remembered.
    std::size_t size() const { return book_.size(); }

private:
    using Millis = AddressBook::Millis;
    Millis delayAfter(std::size_t failures) const;

    Limits limits_;
    AddressBook book_;
    std::size_t keep_;  // failures worth keeping per address: past these the delay no longer grows
};
