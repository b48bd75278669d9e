// Serves the demo forms, for the browser client's own tests.
#include <iostream>

#include "demo/demo_forms.hpp"
#include "ui/http_server.hpp"

// Options come in name and value pairs. A last name without a value is skipped, as in "--port 8080
// --root", and so is an unknown name with its value. Proxies and origins add up when repeated; for
// the others the last one wins. A value that is not a number throws and ends the program.
int main(int argc, char** argv) {
    unsigned short port = 0;
    std::size_t maxSessions = 0, maxPerAddress = 0;
    std::vector<std::string> trustedProxies;
    bool accessLog = false;
    long uploadExpiry = 0, socketIdleMs = 0;
    std::vector<std::string> allowedOrigins;
    std::filesystem::path root = std::filesystem::temp_directory_path() / "ui-demo";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        if (arg == "--root") root = argv[i + 1];
        if (arg == "--max-sessions") maxSessions = std::stoul(argv[i + 1]);
        if (arg == "--max-per-address") maxPerAddress = std::stoul(argv[i + 1]);
        if (arg == "--trusted-proxy") trustedProxies.push_back(argv[i + 1]);
        if (arg == "--access-log") accessLog = std::string(argv[i + 1]) == "on";
        if (arg == "--upload-expiry") uploadExpiry = std::stol(argv[i + 1]);
        if (arg == "--allowed-origin") allowedOrigins.push_back(argv[i + 1]);
        if (arg == "--socket-idle-ms") socketIdleMs = std::stol(argv[i + 1]);
    }
    std::filesystem::create_directories(root / "files");
    ui::ServerSettings settings = demo::demoSettings(root);
    // Zero stands for "not given" and keeps the default from the settings, so a limit of 0 cannot
    // be passed on.
    if (maxSessions) settings.maxSessions = maxSessions;
    if (maxPerAddress) settings.maxSessionsPerAddress = maxPerAddress;
    settings.trustedProxies = trustedProxies;
    settings.accessLog = accessLog;
    if (uploadExpiry > 0) settings.resumableExpiry = std::chrono::seconds(uploadExpiry);
    settings.allowedOrigins = allowedOrigins;
    if (socketIdleMs > 0) settings.socketIdleTimeout = std::chrono::milliseconds(socketIdleMs);
    auto app = demo::makeDemoApplication(std::move(settings));
    ui::ServeOptions serve;
    serve.address = "127.0.0.1";
    serve.port = port;
    // With port 0 the system picks a free port, so the real number is known only here. std::endl
    // flushes it at once, even into a pipe.
    serve.listening = [](unsigned short p) { std::cout << "listening on port " << p << std::endl; };
    ui::serve(*app, serve);
}
