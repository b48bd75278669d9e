/*
 * Lets a bounded number of jobs run at once, holds a bounded number more until a place frees up
 * and refuses the rest; both counts change under one mutex, while the work itself runs unlocked.
 */
#include "store/hash_limiter.hpp"

#include <algorithm>

namespace store {

HashLimiter::HashLimiter(unsigned concurrent, unsigned queued)
    : concurrent_(std::max(concurrent, 1u)), queued_(queued) {}

void HashLimiter::run(const std::function<void()>& work) {
    // The turn is given back however the work ends.
    struct Turn {
        HashLimiter& l;
        explicit Turn(HashLimiter& limiter) : l(limiter) {
            std::unique_lock lock(l.mutex_);
            // With 2 at once and 4 queued, a seventh concurrent call throws. ~Turn does not run
            // for a constructor that threw, so nothing may be counted before the refusal.
            if (l.running_ >= l.concurrent_) {
                if (l.waiting_ >= l.queued_) throw HashesBusy(kBusyMessage);
                ++l.waiting_;
                l.freed_.wait(lock, [&] { return l.running_ < l.concurrent_; });
                --l.waiting_;
            }
            ++l.running_;
        }
        ~Turn() {
            {
                std::lock_guard lock(l.mutex_);
                --l.running_;
            }
            // One finished turn frees one place, so waking one waiter is enough.
            l.freed_.notify_one();
        }
    } turn(*this);
    work();
}

unsigned HashLimiter::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

unsigned HashLimiter::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::string HashLimiter::hashPassword(const std::string& password) {
    std::string out;
    run([&] { out = store::hashPassword(password); });
    return out;
}

Verification HashLimiter::verifyPassword(const std::string& stored, const std::string& typed) {
    Verification v;
    run([&] { v = store::verifyPassword(stored, typed); });
    return v;
}

}  // namespace store
