#include "app/SignInThrottle.hpp"

#include <sodium.h>

#include <algorithm>

namespace {
std::int64_t millis(std::chrono::seconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A short tag of the account a failure was against: the row tells accounts apart without
// holding their names.
std::string tagOf(const std::string& account) {
    unsigned char hash[8];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(account.data()), account.size(),
                       nullptr, 0);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}
}  // namespace

SignInThrottle::SignInThrottle(std::shared_ptr<store::ConnectionPool> pool, Limits limits, Now now)
    : limits_(limits), book_(std::move(pool), store::AddressLog::SignInFailures, limits.window, limits.maxAddresses,
                             std::move(now)),
      keep_(limits.freeFailures) {
    while (delayAfter(keep_) < millis(limits_.maxDelay)) ++keep_;
}

bool SignInThrottle::admit(const std::string& address) {
    // Below the free failures nothing is written: attempts at once all go ahead.
    if (delayAfter(book_.read(address).entries.size()) == 0) return true;
    bool admitted = false;
    book_.update(address, [&](store::AddressRow& row, Millis now) {
        const Millis delay = delayAfter(row.entries.size());
        if (delay > 0 && now < row.last + delay) return false;
        admitted = true;
        if (delay == 0) return false;  // expired meanwhile: nothing to hold
        row.last = now;
        return true;
    });
    return admitted;
}

void SignInThrottle::failed(const std::string& address, const std::string& account) {
    const std::string tag = tagOf(account);
    book_.update(address, [&](store::AddressRow& row, Millis now) {
        row.last = std::max(row.last, now);
        auto& entries = row.entries;
        if (entries.size() < keep_) {
            entries.push_back({now, tag});
            return true;
        }
        // Enough are kept for the longest delay. A failure renews the oldest of its own account;
        // it never pushes out another account's, which a success on its own would then free.
        auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.tag == tag; });
        if (same != entries.end()) {
            entries.erase(same);
            entries.push_back({now, tag});
        }
        return true;
    });
}

void SignInThrottle::succeeded(const std::string& address, const std::string& account) {
    const std::string tag = tagOf(account);
    const auto against = [&](const store::AddressEntry& e) { return e.tag == tag; };
    const store::AddressRow seen = book_.read(address);
    if (std::none_of(seen.entries.begin(), seen.entries.end(), against)) return;
    book_.update(address, [&](store::AddressRow& row, Millis) { return std::erase_if(row.entries, against) > 0; });
}

SignInThrottle::Millis SignInThrottle::delayAfter(std::size_t failures) const {
    if (failures < limits_.freeFailures) return 0;
    const Millis ceiling = millis(limits_.maxDelay);
    Millis delay = millis(limits_.firstDelay);
    for (std::size_t n = limits_.freeFailures; n < failures && delay < ceiling; ++n) delay *= 2;
    return std::min(delay, ceiling);
}
