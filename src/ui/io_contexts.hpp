#pragma once
// The I/O contexts of the server: one per I/O thread, each run by that thread alone. A connection
// and a session are each homed on one context, so their handlers run on one thread and no
// completion wakes or waits for another thread; work from elsewhere (the blocking pool, a
// connection of another context) is posted to the home context and runs there.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace ui {

class IoContexts {
public:
    explicit IoContexts(unsigned count);
    IoContexts(const IoContexts&) = delete;
    IoContexts& operator=(const IoContexts&) = delete;

    std::size_t size() const noexcept { return contexts_.size(); }
    boost::asio::io_context& operator[](std::size_t i) { return *contexts_[i]; }
    // The context the server's own timers and acceptor run on.
    boost::asio::io_context& first() { return *contexts_.front(); }
    // The next context in turn: new connections and sessions are spread over the threads.
    boost::asio::io_context& next() noexcept;

    void stop();
    // After every thread returned from run(): the contexts may be run again.
    void restart();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace ui
