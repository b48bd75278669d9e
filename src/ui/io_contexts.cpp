#include "ui/io_contexts.hpp"

#include <algorithm>

namespace ui {

IoContexts::IoContexts(unsigned count) {
    // One thread runs each: the hint lets the context skip waking other threads.
    for (unsigned i = 0; i < std::max(count, 1u); ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

boost::asio::io_context& IoContexts::next() noexcept {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContexts::stop() {
    for (auto& c : contexts_) c->stop();
}

void IoContexts::restart() {
    for (auto& c : contexts_) c->restart();
}

}  // namespace ui
