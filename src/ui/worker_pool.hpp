#pragma once
// The threads that run session work. A thread about to wait (for a busy database, a lock, a
// slow hash) says so with a BlockingScope; while fewer than a few threads are left free, the
// pool adds spare threads, which leave again once they are no longer needed. So a session whose
// work waits for nothing is answered however many others wait.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ui {

class WorkerPool {
public:
    // threads: the threads always there; minFree: how many must be free of blocking work before
    // no spare is added; maxThreads: the most there ever are, spares included.
    WorkerPool(unsigned threads, unsigned minFree = 2, unsigned maxThreads = 256);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    boost::asio::io_context& context() noexcept { return io_; }

    // Runs what is queued, and what that queues in turn, to the end; then the threads end.
    void join();
    // Runs what is queued now or later on the calling thread until none is left (after join).
    void drain();

    std::size_t threadCount() const;
    // Threads inside a BlockingScope now.
    std::size_t blockedCount() const;

private:
    friend class BlockingScope;
    void enterBlocking();
    void leaveBlocking();
    void addSpare();  // under the lock
    void runSpare();
    void joinFinished();  // under the lock

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    const unsigned minFree_;
    const unsigned maxThreads_;
    mutable std::mutex mutex_;
    std::vector<std::thread> core_;
    std::list<std::thread> spares_;
    std::vector<std::thread::id> finished_;  // spares that left and wait to be joined
    std::size_t threads_ = 0;
    std::size_t blocked_ = 0;
};

// "This thread is about to block": on a thread of a WorkerPool, counts it as blocked for the
// scope's life; elsewhere it does nothing.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    WorkerPool* pool_;
};

}  // namespace ui
