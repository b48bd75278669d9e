#pragma once
// The HTTP front of the application: the bootstrap page, events, uploads, the client's own
// files, the application's pictures and the static mounts, over keep-alive HTTP/1.1.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ui/application.hpp"

namespace ui {

class HttpServer {
public:
    HttpServer(Application& app, boost::asio::io_context& io);
    // Starts listening; returns the port (port 0 picks a free one).
    unsigned short listen(const std::string& address, unsigned short port);
    void stop();

private:
    void accept();
    void scheduleReap();

    Application& app_;
    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer reaper_;
};

}  // namespace ui
