#include "app/RegistrationThrottle.hpp"

RegistrationThrottle::RegistrationThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits,
                                           AddressBook::Now now)
    : limits_(limits),
      book_(std::move(pool), store::AddressLog::Registrations, limits.window, limits.maxAddresses, std::move(now)) {}

bool RegistrationThrottle::admit(const std::string& address) {
    return book_.update(address, [&](store::AddressRow& row, AddressBook::Millis now) {
        if (row.entries.size() >= limits_.perWindow) return false;
        row.entries.push_back({now, {}});
        row.last = now;
        return true;
    });
}
