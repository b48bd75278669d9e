// Serves the demo forms, for the browser client's own tests.
#include <iostream>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "demo/demo_forms.hpp"
#include "ui/http_server.hpp"

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::filesystem::path root = std::filesystem::temp_directory_path() / "ui-demo";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        if (arg == "--root") root = argv[i + 1];
    }
    std::filesystem::create_directories(root / "files");
    auto app = demo::makeDemoApplication(root);
    boost::asio::io_context io;
    ui::HttpServer server(*app, io);
    std::cout << "listening on port " << server.listen("127.0.0.1", port) << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server.stop();
        io.stop();
    });
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
}
