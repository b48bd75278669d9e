#pragma once
// A fixed number of threads for work that may keep its thread waiting: an event whose handler
// writes to the database or hashes a password, a static file's access check, the health probe,
// building a new session's page, tearing sessions down. The threads never grow; work waits in
// the pool's queue for a free one. The I/O threads, which answer every other event, never run
// such work, so waiting here stalls none of them.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ui {

class BlockingPool {
public:
    explicit BlockingPool(unsigned threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    unsigned threadCount() const noexcept { return static_cast<unsigned>(threads_.size()); }
    // Threads running work now.
    unsigned busyCount() const noexcept { return busy_.load(); }

    // Queues the work; it runs on one of the pool's threads when one is free.
    template <class Work>
    void post(Work work) {
        boost::asio::post(io_, [this, work = std::move(work)]() mutable {
            const Busy busy(busy_);
            work();
        });
    }

    // Runs what is queued, and what that queues in turn, to the end; then the threads end.
    void join();
    // Runs what is queued now or later on the calling thread until none is left (after join).
    void drain();

private:
    struct Busy {
        explicit Busy(std::atomic<unsigned>& n) : count(n) { ++count; }
        ~Busy() { --count; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        std::atomic<unsigned>& count;
    };

    boost::asio::io_context io_;
    std::atomic<unsigned> busy_{0};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace ui
