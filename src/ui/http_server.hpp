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
#include "ui/io_contexts.hpp"

namespace ui {

class ConnectionRegistry;

class HttpServer {
public:
    // Serves on the application's I/O context (Application::io), whose threads the caller runs.
    explicit HttpServer(Application& app);
    // Starts listening; returns the port (port 0 picks a free one). A peer that goes away never
    // ends the process: SIGPIPE is ignored from here on.
    unsigned short listen(const std::string& address, unsigned short port);
    // Stops accepting and reaping (on the acceptor's strand, soon after the call); connections
    // open go on.
    void stop();
    // After stop(): every HTTP connection closes once it has answered the request in hand
    // (a download or an upload in progress goes on); done runs once none is left or when the
    // grace is over, whichever comes first. Event sockets stay open.
    void drain(std::chrono::milliseconds grace, std::function<void()> done);
    // Ends the grace now (a second signal).
    void endDrain();
    // The connection cap in force once listening.
    std::size_t connectionCap() const;

private:
    void accept();
    void acceptLater();
    void scheduleReap();
    void awaitDrained(std::chrono::steady_clock::time_point deadline, std::function<void()> done);

    Application& app_;
    IoContexts& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    boost::asio::steady_timer reaper_;
    boost::asio::steady_timer drainCheck_;
    std::shared_ptr<ConnectionRegistry> connections_;
    bool acceptFailing_ = false;
    bool stopped_ = false;  // on the acceptor's strand
};

struct ServeOptions {
    std::string address = "0.0.0.0";
    unsigned short port = 0;
    // Told the port once the server listens (port 0 picks a free one).
    std::function<void(unsigned short port)> listening;
    // How long requests in progress (downloads, uploads) may go on after SIGINT or SIGTERM.
    std::chrono::milliseconds stopGrace{30000};
    // How long answers of the last work still go out after the blocking pool is done.
    std::chrono::milliseconds finalWrites{250};
};

// Serves the application on its I/O threads (one per I/O context) until SIGINT or SIGTERM, then tears down in
// order: stop accepting; let the requests in progress finish within the grace (the sessions still
// work meanwhile, so an upload that completes is stored); let no new work in; let the blocking
// pool finish what it has while I/O still carries the answers out; stop I/O; run on this thread
// what was queued too late; end the sessions. Throws when the address cannot be listened on.
void serve(Application& app, const ServeOptions& options);

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
std::size_t raiseDescriptorLimit();
// The connection cap of the settings, or one that leaves room below the descriptor limit for the
// files and databases the connections and sessions use.
std::size_t connectionCapFor(const ServerSettings& settings, std::size_t descriptorLimit);

}  // namespace ui
