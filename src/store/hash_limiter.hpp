#pragma once
// Password hashing takes 64 MiB and a noticeable time each: at most a few run at once, and the
// ones waiting for their turn wait inside the blocking hook like any other blocking work.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "store/blocking.hpp"
#include "store/password.hpp"

namespace store {

class HashLimiter {
public:
    explicit HashLimiter(unsigned concurrent = 2, BlockingHook blocking = {});
    HashLimiter(const HashLimiter&) = delete;
    HashLimiter& operator=(const HashLimiter&) = delete;

    // store::hashPassword and store::verifyPassword, each in a turn of its own.
    std::string hashPassword(const std::string& password);
    Verification verifyPassword(const std::string& stored, const std::string& typed);
    // Runs the work in a turn: waits until fewer than `concurrent` others run.
    void run(const std::function<void()>& work);

private:
    const BlockingHook blocking_;
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

}  // namespace store
