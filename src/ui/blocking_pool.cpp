/*
 * Runs one io_context on a fixed set of threads, which a work guard keeps waiting for posts until
 * join() releases it.
 */
#include "ui/blocking_pool.hpp"

#include <algorithm>

namespace ui {

BlockingPool::BlockingPool(unsigned threads) : work_(io_.get_executor()) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
    work_.reset();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void BlockingPool::drain() {
    // The context stopped when its work ran out; without a restart run() would return at once.
    io_.restart();
    io_.run();
}

}  // namespace ui
