#pragma once
// Bytes handed from one thread to another through a bounded buffer: the writer blocks while it
// is full, the reader while it is empty, so that what is in flight between them never exceeds
// its capacity. Either side may end it: the writer closes it (no more bytes) or gives it up,
// the reader gives it up when its transfer failed.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace store {

class BytePipe {
public:
    explicit BytePipe(std::size_t capacity);

    // Blocks until every byte is in the buffer; false when the pipe was given up meanwhile (the
    // bytes not taken are dropped).
    bool push(const char* data, std::size_t size);
    // No more bytes come: the reader gets the end once the buffer is empty.
    void close();
    // The transfer ends now, from either side: both stop waiting.
    void giveUp();

    // Blocks until there are bytes, the end or a give-up; copies up to max of them and returns
    // how many (0 at the end), nothing once given up.
    std::optional<std::size_t> pull(char* into, std::size_t max);

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> ring_;
    std::size_t head_ = 0;   // where the next byte is read
    std::size_t count_ = 0;  // bytes held
    bool closed_ = false;
    bool givenUp_ = false;
};

}  // namespace store
