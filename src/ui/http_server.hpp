#pragma once
// The HTTP front of the application: the bootstrap page, events, uploads, the client's own
// files, the application's pictures and the static mounts, over keep-alive HTTP/1.1.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ui/application.hpp"

namespace ui {

class ConnectionRegistry;

class HttpServer {
public:
    // Serves on the application's I/O context (Application::io), whose threads the caller runs.
    explicit HttpServer(Application& app);
    // Starts listening; returns the port (port 0 picks a free one). A peer that goes away never
    // ends the process: SIGPIPE is ignored from here on.
    unsigned short listen(const std::string& address, unsigned short port);
    // Stops accepting and reaping; connections open go on.
    void stop();
    // The connection cap in force once listening.
    std::size_t connectionCap() const;

private:
    void accept();
    void acceptLater();
    void scheduleReap();

    Application& app_;
    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    boost::asio::steady_timer reaper_;
    std::shared_ptr<ConnectionRegistry> connections_;
    bool acceptFailing_ = false;
};

struct ServeOptions {
    std::string address = "0.0.0.0";
    unsigned short port = 0;
    unsigned ioThreads = 2;
    // Told the port once the server listens (port 0 picks a free one).
    std::function<void(unsigned short port)> listening;
    // How long answers of the last work still go out after the blocking pool is done.
    std::chrono::milliseconds finalWrites{250};
};

// Serves the application on ioThreads I/O threads until SIGINT or SIGTERM, then tears down in
// order: stop accepting and let no new work in; let the blocking pool finish what it has while
// I/O still carries the answers out;
// stop I/O; run on this thread what was queued too late; end the sessions. Throws when the
// address cannot be listened on.
void serve(Application& app, const ServeOptions& options);

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
std::size_t raiseDescriptorLimit();
// The connection cap of the settings, or one that leaves room below the descriptor limit for the
// files and databases the connections and sessions use.
std::size_t connectionCapFor(const ServerSettings& settings, std::size_t descriptorLimit);

}  // namespace ui
