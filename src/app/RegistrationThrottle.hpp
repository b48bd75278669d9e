#pragma once
// Bounds the accounts registered from one client address: at most a number within a window (an
// office behind one address can still sign its staff up; a script cannot make accounts by the
// hundred, nor keep the password hashes busy). A registration counts from the moment it is let
// through to its hash, so registrations at once are counted too. The counts live in the database
// (tbRegAddr), shared by every server of a cluster.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/AddressBook.hpp"

class RegistrationThrottle {
public:
    struct Limits {
        std::size_t perWindow = 20;
        std::chrono::seconds window = std::chrono::hours(1);
        std::size_t maxAddresses = 10000;  // the table never grows past this
    };

    RegistrationThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits,
                         AddressBook::Now now = AddressBook::Clock::now);

    // A registration from the address may go ahead, and is counted (true), or the address has
    // had its number within the window (false). Throws store::DatabaseError.
    bool admit(const std::string& address);
    std::size_t size() const { return book_.size(); }

private:
    Limits limits_;
    AddressBook book_;
};
