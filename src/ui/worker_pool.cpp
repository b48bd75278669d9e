#include "ui/worker_pool.hpp"

#include <algorithm>

namespace ui {

namespace {
// The pool whose thread this is; set by the pool for its own threads only.
thread_local WorkerPool* currentPool = nullptr;

// How long a spare waits for work before it asks whether it is still needed.
constexpr auto kSpareIdle = std::chrono::milliseconds(200);
}  // namespace

WorkerPool::WorkerPool(unsigned threads, unsigned minFree, unsigned maxThreads)
    : work_(io_.get_executor()), minFree_(minFree), maxThreads_(std::max({maxThreads, threads, 1u})) {
    threads = std::max(threads, 1u);
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < threads; ++i) {
        core_.emplace_back([this] {
            currentPool = this;
            io_.run();
        });
    }
    threads_ = threads;
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
    work_.reset();
    for (auto& t : core_) {
        if (t.joinable()) t.join();
    }
    // Spares leave once the context has run out of work; one may still be added meanwhile.
    for (;;) {
        std::list<std::thread> spares;
        {
            std::lock_guard lock(mutex_);
            spares.swap(spares_);
            finished_.clear();
        }
        if (spares.empty()) break;
        for (auto& t : spares) t.join();
    }
}

void WorkerPool::drain() {
    io_.restart();
    io_.run();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t WorkerPool::blockedCount() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

void WorkerPool::enterBlocking() {
    std::lock_guard lock(mutex_);
    ++blocked_;
    if (threads_ - blocked_ < minFree_ && threads_ < maxThreads_ && !io_.stopped()) addSpare();
}

void WorkerPool::leaveBlocking() {
    std::lock_guard lock(mutex_);
    --blocked_;
}

void WorkerPool::joinFinished() {
    for (auto it = spares_.begin(); it != spares_.end();) {
        if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
            it->join();  // it has left the lock for good and is returning
            it = spares_.erase(it);
        } else {
            ++it;
        }
    }
    finished_.clear();
}

void WorkerPool::addSpare() {
    joinFinished();
    ++threads_;
    spares_.emplace_back([this] { runSpare(); });
}

void WorkerPool::runSpare() {
    currentPool = this;
    for (;;) {
        io_.run_one_for(kSpareIdle);
        std::lock_guard lock(mutex_);
        const bool notNeeded = threads_ - 1 - blocked_ >= minFree_;
        if (io_.stopped() || notNeeded) {
            --threads_;
            finished_.push_back(std::this_thread::get_id());
            return;
        }
    }
}

BlockingScope::BlockingScope() : pool_(currentPool) {
    if (pool_) pool_->enterBlocking();
}

BlockingScope::~BlockingScope() {
    if (pool_) pool_->leaveBlocking();
}

}  // namespace ui
