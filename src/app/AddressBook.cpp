/*
 * Runs a caller's change on one address's database row inside a transaction and keeps the table of
 * such rows bounded in age and number. Both reading and updating strip expired entries first, so
 * callers see current ones. An update then saves the row, trims the table if the address is new,
 * and commits. The mutex guards just the sweep time.
 */
#include "app/AddressBook.hpp"

#include <algorithm>

// lastSweep_ is set through now(), so now_ must be initialised before it. The first sweep falls
// due one full window after construction.
AddressBook::AddressBook(std::shared_ptr<store::ConnectionPool> pool, store::AddressLog log,
                         std::chrono::seconds window, std::size_t maxAddresses, Now now)
    : pool_(std::move(pool)), log_(log), window_(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()),
      maxAddresses_(maxAddresses), now_(std::move(now)), lastSweep_(this->now()) {}

AddressBook::Millis AddressBook::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

store::AddressRow AddressBook::read(const std::string& address) const {
    store::Database db(pool_);
    store::AddressRow row = store::readAddressRow(db, log_, address);
    forgetExpired(row, now());
    return row;
}

bool AddressBook::update(const std::string& address,
                         const std::function<bool(store::AddressRow& row, Millis now)>& change) {
    // One clock reading serves the sweep, the lock, the expiry and the change, so they agree on
    // what has expired.
    const Millis at = now();
    store::Database db(pool_);
    store::Transaction tr(db);
    if (sweepDue(at)) store::pruneAddressRows(db, log_, at - window_);
    store::AddressRow row = store::lockAddressRow(tr, db, log_, address, at);
    forgetExpired(row, at);
    if (!change(row, at)) return false;  // rolled back, a row made for the look-up with it
    store::saveAddressRow(db, log_, address, row);
    if (row.added && !row.entries.empty()) {
        // A new address in a full table: expired rows go first, then those whose last entry is oldest.
        if (store::countAddressRows(db, log_) > maxAddresses_) store::pruneAddressRows(db, log_, at - window_);
        store::evictAddressRows(db, log_, maxAddresses_, address);
    }
    tr.commit();
    return true;
}

std::size_t AddressBook::size() const {
    store::Database db(pool_);
    return store::countAddressRows(db, log_);
}

void AddressBook::forgetExpired(store::AddressRow& row, Millis now) const {
    // With a 60-second window, an entry 59,999 ms old stays and one 60,000 ms old goes.
    std::erase_if(row.entries, [&](const store::AddressEntry& e) { return now - e.at >= window_; });
}

bool AddressBook::sweepDue(Millis now) {
    std::lock_guard lock(mutex_);
    if (now - lastSweep_ < window_) return false;
    lastSweep_ = now;
    return true;
}
