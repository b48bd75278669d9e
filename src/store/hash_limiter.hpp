#pragma once
// Password hashing takes 64 MiB and a noticeable time each: at most a few run at once, a few
// more wait their turn, and past that a hash is refused at once, so a flood of sign-ins or
// registrations can neither exhaust memory nor queue without end.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "store/password.hpp"

namespace store {

// Every turn is taken and the queue is full: the server is busy; the user may try again.
struct HashesBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HashLimiter {
public:
    // concurrent: hashes running at once at most; queued: hashes waiting for a turn at most.
    explicit HashLimiter(unsigned concurrent = 2, unsigned queued = 4);
    HashLimiter(const HashLimiter&) = delete;
    HashLimiter& operator=(const HashLimiter&) = delete;

    static constexpr const char* kBusyMessage = "服务器繁忙，请稍后再试";

    // store::hashPassword and store::verifyPassword, each in a turn of its own.
    std::string hashPassword(const std::string& password);
    Verification verifyPassword(const std::string& stored, const std::string& typed);
    // Runs the work in a turn: at once when fewer than `concurrent` run, after waiting when
    // fewer than `queued` wait; else throws HashesBusy without running it.
    void run(const std::function<void()>& work);
    // Hashes running now, and waiting for a turn now.
    unsigned running() const;
    unsigned waiting() const;

private:
    const unsigned concurrent_;
    const unsigned queued_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    unsigned running_ = 0;
    unsigned waiting_ = 0;
};

}  // namespace store
