#include "store/hash_limiter.hpp"

#include <algorithm>

namespace store {

HashLimiter::HashLimiter(unsigned concurrent, BlockingHook blocking)
    : blocking_(std::move(blocking)), free_(std::max(concurrent, 1u)) {}

void HashLimiter::run(const std::function<void()>& work) {
    // The turn is given back however the work ends.
    struct Turn {
        HashLimiter& l;
        explicit Turn(HashLimiter& limiter) : l(limiter) {
            std::unique_lock lock(l.mutex_);
            l.freed_.wait(lock, [&] { return l.free_ > 0; });
            --l.free_;
        }
        ~Turn() {
            {
                std::lock_guard lock(l.mutex_);
                ++l.free_;
            }
            l.freed_.notify_one();
        }
    };
    // Waiting and hashing both keep the thread from other work.
    runBlocking(blocking_, [&] {
        Turn turn(*this);
        work();
    });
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
