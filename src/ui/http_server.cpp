#include "ui/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "ui/http_connection.hpp"

namespace ui {

HttpServer::HttpServer(Application& app, boost::asio::io_context& io)
    : app_(app), io_(io), acceptor_(boost::asio::make_strand(io)), reaper_(io) {}

unsigned short HttpServer::listen(const std::string& address, unsigned short port) {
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

void HttpServer::stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    reaper_.cancel();
}

void HttpServer::accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](beast::error_code ec, boost::asio::ip::tcp::socket s) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec) {
            s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
            std::make_shared<HttpConnection>(std::move(s), app_)->start();
        }
        accept();
    });
}

void HttpServer::scheduleReap() {
    reaper_.expires_after(std::chrono::seconds(1));
    reaper_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        // Sessions are torn down on a worker: their forms may take a moment.
        boost::asio::post(app_.workers(), [this] { app_.reap(); });
        scheduleReap();
    });
}

}  // namespace ui

namespace ui {

void serve(Application& app, const ServeOptions& options) {
    boost::asio::io_context io;
    HttpServer http(app, io);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    const unsigned short port = http.listen(options.address, options.port);

    std::mutex mutex;
    std::condition_variable cv;
    bool stopRequested = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        http.stop();
        app.shutDown();
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
        }
        cv.notify_all();
    });

    // I/O runs, even with nothing to do for a moment, until the last answers are out.
    auto keepRunning = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(options.ioThreads, 1u); ++i) threads.emplace_back([&io] { io.run(); });
    if (options.listening) options.listening(port);
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopRequested; });
    }
    // Work already taken in finishes; its answers are posted to connections still served.
    app.workerPool().join();
    boost::asio::steady_timer last(io, options.finalWrites);
    last.async_wait([&](const boost::system::error_code&) {
        keepRunning.reset();
        io.stop();
    });
    for (auto& t : threads) t.join();
    // Work queued after the workers were done (a page asked for meanwhile) is refused quickly;
    // its answers land in the stopped I/O and go with it.
    app.workerPool().drain();
    app.endSessions();
}

}  // namespace ui
