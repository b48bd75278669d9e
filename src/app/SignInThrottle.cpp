#include "app/SignInThrottle.hpp"

#include <algorithm>

#include "store/tables.hpp"

namespace {
std::int64_t millis(SignInThrottle::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t millis(std::chrono::seconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

SignInThrottle::SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits, Now now)
    : pool_(std::move(pool)), limits_(limits), now_(std::move(now)), keep_(limits.freeFailures) {
    while (delayAfter(keep_) < millis(limits_.maxDelay)) ++keep_;
    lastSweep_ = millis(now_());
}

bool SignInThrottle::admit(const std::string& address) {
    const Millis now = millis(now_());
    store::Database db(pool_);
    store::Transaction tr(db);
    if (sweepDue(now)) store::pruneSignInFailures(db, now - millis(limits_.window));
    store::SignInFailures row = store::lockSignInFailures(tr, db, address, now);
    std::vector<Millis>& failures = row.times;
    forgetExpired(failures, now);
    if (!failures.empty() && now < failures.back() + delayAfter(failures.size())) return false;  // rolled back
    failures.push_back(now);
    if (failures.size() > keep_) failures.erase(failures.begin());
    store::saveSignInFailures(db, address, failures);
    if (row.added) {
        // A new address in a full table: expired rows go first, then those whose last failure is oldest.
        if (store::countSignInFailures(db) > limits_.maxAddresses) store::pruneSignInFailures(db, now - millis(limits_.window));
        store::evictSignInFailures(db, limits_.maxAddresses, address);
    }
    tr.commit();
    return true;
}

void SignInThrottle::succeeded(const std::string& address) {
    store::Database db(pool_);
    store::forgetSignInFailures(db, address);
}

std::size_t SignInThrottle::size() const {
    store::Database db(pool_);
    return store::countSignInFailures(db);
}

void SignInThrottle::forgetExpired(std::vector<Millis>& failures, Millis now) const {
    const Millis window = millis(limits_.window);
    failures.erase(failures.begin(), std::find_if(failures.begin(), failures.end(),
                                                  [&](Millis t) { return now - t < window; }));
}

SignInThrottle::Millis SignInThrottle::delayAfter(std::size_t failures) const {
    if (failures < limits_.freeFailures) return 0;
    const Millis ceiling = millis(limits_.maxDelay);
    Millis delay = millis(limits_.firstDelay);
    for (std::size_t n = limits_.freeFailures; n < failures && delay < ceiling; ++n) delay *= 2;
    return std::min(delay, ceiling);
}

bool SignInThrottle::sweepDue(Millis now) {
    std::lock_guard lock(mutex_);
    if (now - lastSweep_ < millis(limits_.window)) return false;
    lastSweep_ = now;
    return true;
}
