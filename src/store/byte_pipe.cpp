#include "store/byte_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace store {

BytePipe::BytePipe(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

bool BytePipe::push(const char* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    while (size > 0) {
        changed_.wait(lock, [&] { return givenUp_ || count_ < capacity_; });
        if (givenUp_) return false;
        // Into the free run after the held bytes, which may wrap once.
        const std::size_t tail = (head_ + count_) % capacity_;
        const std::size_t n = std::min({size, capacity_ - count_, capacity_ - tail});
        std::memcpy(ring_.data() + tail, data, n);
        count_ += n;
        data += n;
        size -= n;
        changed_.notify_all();
    }
    return true;
}

void BytePipe::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void BytePipe::giveUp() {
    std::lock_guard lock(mutex_);
    givenUp_ = true;
    changed_.notify_all();
}

std::optional<std::size_t> BytePipe::pull(char* into, std::size_t max) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return givenUp_ || closed_ || count_ > 0; });
    if (givenUp_) return std::nullopt;
    const std::size_t n = std::min({max, count_, capacity_ - head_});
    std::memcpy(into, ring_.data() + head_, n);
    head_ = (head_ + n) % capacity_;
    count_ -= n;
    changed_.notify_all();
    return n;
}

}  // namespace store
