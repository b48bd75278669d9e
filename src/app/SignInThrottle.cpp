#include "app/SignInThrottle.hpp"

#include <algorithm>
#include <iterator>

SignInThrottle::SignInThrottle(Limits limits, Now now) : limits_(limits), now_(std::move(now)), keep_(limits.freeFailures) {
    while (delayAfter(keep_) < limits_.maxDelay) ++keep_;
    lastSweep_ = now_();
}

bool SignInThrottle::admit(const std::string& address) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (now - lastSweep_ >= limits_.window) sweep(now);
    auto it = failures_.find(address);
    if (it != failures_.end()) {
        Failures& failures = it->second;
        forgetExpired(failures, now);
        if (!failures.empty() && now < failures.back() + delayAfter(failures.size())) return false;
    } else {
        makeRoom(now);
        it = failures_.emplace(address, Failures{}).first;
    }
    it->second.push_back(now);
    if (it->second.size() > keep_) it->second.pop_front();
    return true;
}

void SignInThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
}

std::size_t SignInThrottle::size() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

void SignInThrottle::forgetExpired(Failures& failures, Clock::time_point now) const {
    while (!failures.empty() && now - failures.front() >= limits_.window) failures.pop_front();
}

SignInThrottle::Clock::duration SignInThrottle::delayAfter(std::size_t failures) const {
    if (failures < limits_.freeFailures) return Clock::duration::zero();
    Clock::duration delay = limits_.firstDelay;
    for (std::size_t n = limits_.freeFailures; n < failures && delay < limits_.maxDelay; ++n) delay *= 2;
    return std::min<Clock::duration>(delay, limits_.maxDelay);
}

void SignInThrottle::sweep(Clock::time_point now) {
    lastSweep_ = now;
    for (auto it = failures_.begin(); it != failures_.end();) {
        forgetExpired(it->second, now);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

void SignInThrottle::makeRoom(Clock::time_point now) {
    if (failures_.size() < limits_.maxAddresses) return;
    sweep(now);
    if (failures_.size() < limits_.maxAddresses || failures_.empty()) return;
    // Still full: the address whose last failure is oldest goes.
    auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                   [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
    failures_.erase(oldest);
}
