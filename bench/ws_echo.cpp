// A bare WebSocket echo server, the peer of the event socket in the benchmarks: it accepts an
// upgrade on any path and sends every frame back as it came, text as text, on one I/O context per
// thread as the server does.
//   ws_echo [--port 0] [--threads 2]
// Prints "listening on port N" once it accepts connections; serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One connection: the upgrade, then a read and a write of the same frame, over and over.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

    void run() {
        asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->doAccept(); });
    }

private:
    void doAccept() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    void onAccept(beast::error_code ec) {
        if (ec) return fail(ec, "accept");
        doRead();
    }

    void doRead() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == websocket::error::closed) return;
        if (ec) return fail(ec, "read");
        ws_.text(ws_.got_text());
        ws_.async_write(buffer_.data(), [self = shared_from_this()](beast::error_code e, std::size_t) { self->onWrite(e); });
    }

    void onWrite(beast::error_code ec) {
        if (ec) return fail(ec, "write");
        buffer_.consume(buffer_.size());
        doRead();
    }

    static void fail(beast::error_code ec, const char* what) {
        // A client that goes away without a close frame is ordinary at the end of a run.
        if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof ||
            ec == beast::error::timeout)
            return;
        std::cerr << "ws_echo: " << what << ": " << ec.message() << "\n";
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

// Accepts connections, each on a strand of the next context in turn.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<std::unique_ptr<asio::io_context>>& contexts, const tcp::endpoint& endpoint)
        : contexts_(contexts), acceptor_(asio::make_strand(*contexts.front())) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void run() { doAccept(); }

private:
    void doAccept() {
        asio::io_context& io = *contexts_[next_++ % contexts_.size()];
        acceptor_.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
            self->onAccept(ec, std::move(s));
        });
    }

    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (ec) {
            std::cerr << "ws_echo: accept: " << ec.message() << "\n";
            // Out of descriptors: wait a moment rather than spin.
            if (ec == asio::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            std::make_shared<EchoSession>(std::move(socket))->run();
        }
        doAccept();
    }

    std::vector<std::unique_ptr<asio::io_context>>& contexts_;
    std::size_t next_ = 0;  // on the acceptor's strand
    tcp::acceptor acceptor_;
};

int number(const std::string& option, const std::string& v, int lo, int hi) {
    std::size_t used = 0;
    int n = lo - 1;
    try {
        n = std::stoi(v, &used);
    } catch (const std::exception&) {
    }
    if (used != v.size() || n < lo || n > hi)
        throw std::invalid_argument(option + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int threads = 2;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            const std::string v = argv[++i];
            if (arg == "--port") port = number(arg, v, 0, 65535);
            else if (arg == "--threads") threads = number(arg, v, 1, 64);
            else throw std::invalid_argument("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        std::cerr << "ws_echo: " << e.what() << "\nusage: ws_echo [--port N] [--threads T]\n";
        return 2;
    }
    try {
        // One context per thread, run by that thread alone, as the server's I/O threads are.
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
        auto listener = std::make_shared<Listener>(
            contexts, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        listener->run();
        asio::signal_set signals(*contexts.front(), SIGINT, SIGTERM);
        signals.async_wait([&contexts](beast::error_code, int) {
            for (auto& c : contexts) c->stop();
        });
        std::printf("listening on port %u\n", static_cast<unsigned>(listener->port()));
        std::fflush(stdout);
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i) {
            guards.push_back(asio::make_work_guard(*contexts[static_cast<std::size_t>(i)]));
            pool.emplace_back([&io = *contexts[static_cast<std::size_t>(i)]] { io.run(); });
        }
        contexts.front()->run();
        for (auto& t : pool) t.join();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ws_echo: " << e.what() << "\n";
        return 1;
    }
}
