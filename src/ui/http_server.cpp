#include "ui/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "ui/http_connection.hpp"

namespace ui {

namespace {
// How long the accept loop rests after a failure (out of descriptors, mostly): long enough not to
// spin on a listening socket that stays readable, short enough that nobody notices.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(80);
}  // namespace

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionCapFor(const ServerSettings& settings, std::size_t descriptorLimit) {
    if (settings.maxConnections > 0) return settings.maxConnections;
    // A connection may hold a second descriptor (a file it sends or receives); a reserve stays
    // for the databases, the session folders and the server itself.
    constexpr std::size_t reserve = 64;
    return std::max<std::size_t>(16, descriptorLimit > 2 * reserve ? (descriptorLimit - reserve) / 3 : 16);
}

HttpServer::HttpServer(Application& app)
    : app_(app), io_(app.io()), acceptor_(boost::asio::make_strand(io_.first())), acceptRetry_(acceptor_.get_executor()),
      reaper_(acceptor_.get_executor()), drainCheck_(acceptor_.get_executor()) {}

unsigned short HttpServer::listen(const std::string& address, unsigned short port) {
    std::signal(SIGPIPE, SIG_IGN);
    connections_ = std::make_shared<ConnectionRegistry>(connectionCapFor(app_.settings(), raiseDescriptorLimit()));
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    accept();
    scheduleReap();
    return acceptor_.local_endpoint().port();
}

std::size_t HttpServer::connectionCap() const { return connections_ ? connections_->cap() : 0; }

void HttpServer::stop() {
    // On the acceptor's strand, so that no accept or retry is under way while it closes.
    boost::asio::dispatch(acceptor_.get_executor(), [this] {
        stopped_ = true;
        beast::error_code ec;
        acceptor_.close(ec);
        acceptRetry_.cancel();
        reaper_.cancel();
    });
}

void HttpServer::drain(std::chrono::milliseconds grace, std::function<void()> done) {
    // After stop() on the same strand: no connection is accepted once the shedding began.
    boost::asio::dispatch(drainCheck_.get_executor(), [this, deadline = std::chrono::steady_clock::now() + grace,
                                                      done = std::move(done)]() mutable {
        connections_->shedRequests();
        awaitDrained(deadline, std::move(done));
    });
}

void HttpServer::endDrain() {
    boost::asio::dispatch(drainCheck_.get_executor(), [this] { drainCheck_.cancel(); });
}

void HttpServer::awaitDrained(std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
    if (connections_->requestCount() == 0 || std::chrono::steady_clock::now() >= deadline) return done();
    // The count falls as connections finish; a short poll keeps the connections unaware of it.
    drainCheck_.expires_after(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), deadline - std::chrono::steady_clock::now()));
    drainCheck_.async_wait([this, deadline, done = std::move(done)](beast::error_code ec) mutable {
        if (ec) return done();
        awaitDrained(deadline, std::move(done));
    });
}

void HttpServer::accept() {
    // Each connection is homed on the next I/O context in turn.
    acceptor_.async_accept(boost::asio::make_strand(io_.next()), [this](beast::error_code ec, boost::asio::ip::tcp::socket s) {
        if (stopped_ || ec == boost::asio::error::operation_aborted) return;
        if (ec) return acceptLater();
        acceptFailing_ = false;
        s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        auto connection = std::make_shared<HttpConnection>(std::move(s), app_, connections_);
        // Past the cap with every connection busy, the new one is closed unanswered.
        if (connections_->admit(connection)) connection->start();
        accept();
    });
}

void HttpServer::acceptLater() {
    if (!acceptFailing_) std::cerr << "accept failed; retrying shortly" << std::endl;
    acceptFailing_ = true;
    acceptRetry_.expires_after(kAcceptBackoff);
    acceptRetry_.async_wait([this](beast::error_code ec) {
        if (!ec && !stopped_) accept();
    });
}

void HttpServer::scheduleReap() {
    reaper_.expires_after(std::chrono::seconds(1));
    reaper_.async_wait([this](beast::error_code ec) {
        if (ec || stopped_) return;
        // Sessions are torn down on the blocking pool: their forms may take a moment.
        app_.blockingPool().post([this] { app_.reap(); });
        scheduleReap();
    });
}

}  // namespace ui

namespace ui {

void serve(Application& app, const ServeOptions& options) {
    IoContexts& io = app.io();
    HttpServer http(app);
    boost::asio::signal_set signals(io.first(), SIGINT, SIGTERM);
    const unsigned short port = http.listen(options.address, options.port);

    std::mutex mutex;
    std::condition_variable cv;
    bool stopRequested = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        http.stop();
        // A second signal does not wait for the transfers.
        signals.async_wait([&](const boost::system::error_code& again, int) {
            if (!again) http.endDrain();
        });
        http.drain(options.stopGrace, [&] {
            app.shutDown();
            {
                std::lock_guard lock(mutex);
                stopRequested = true;
            }
            cv.notify_all();
        });
    });

    // I/O runs, even with nothing to do for a moment, until the last answers are out.
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<Guard> keepRunning;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < io.size(); ++i) {
        keepRunning.push_back(boost::asio::make_work_guard(io[i]));
        threads.emplace_back([&c = io[i]] { c.run(); });
    }
    if (options.listening) options.listening(port);
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopRequested; });
    }
    // Blocking work already taken in finishes; its answers go out on the I/O threads still running.
    app.blockingPool().join();
    boost::asio::steady_timer last(io.first(), options.finalWrites);
    last.async_wait([&](const boost::system::error_code&) {
        keepRunning.clear();
        io.stop();
    });
    for (auto& t : threads) t.join();
    // Work queued after the pool was done (a page asked for meanwhile) is refused quickly;
    // its answers land in the stopped I/O and go with it.
    app.blockingPool().drain();
    app.endSessions();
}

}  // namespace ui
