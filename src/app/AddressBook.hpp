#pragma once
// What the server remembers of client addresses (one store::AddressLog), kept in the database so
// that every server sharing it counts together. Each change runs on the address's row locked in
// a transaction; entries older than the window are forgotten, each server sweeps the expired
// rows once a window, and the table keeps at most maxAddresses rows, the oldest going first.
// Times are wall-clock milliseconds, which every server reads alike.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "store/database.hpp"
#include "store/tables.hpp"

class AddressBook {
public:
    using Clock = std::chrono::system_clock;
    using Now = std::function<Clock::time_point()>;
    using Millis = std::int64_t;

    AddressBook(std::shared_ptr<store::ConnectionPool> pool, store::AddressLog log, std::chrono::seconds window,
                std::size_t maxAddresses, Now now);

    // The address's entries still within the window, read without a lock. Throws store::DatabaseError.
    store::AddressRow read(const std::string& address) const;
    // Runs change on the address's locked row (expired entries gone) at the present time; the row
    // is written when change returns true, else left as it was. Returns what change returned.
    bool update(const std::string& address, const std::function<bool(store::AddressRow& row, Millis now)>& change);
    // Addresses with a row.
    std::size_t size() const;

private:
    Millis now() const;
    void forgetExpired(store::AddressRow& row, Millis now) const;
    // Whether this server's turn to sweep expired rows has come.
    bool sweepDue(Millis now);

    std::shared_ptr<store::ConnectionPool> pool_;
    store::AddressLog log_;
    Millis window_;
    std::size_t maxAddresses_;
    Now now_;
    std::mutex mutex_;
    Millis lastSweep_;
};
