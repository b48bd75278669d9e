#include "app/ServerModule.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <soci/soci.h>

#include "app/Main.hpp"
#include "app/MainModule.hpp"
#include "store/database.hpp"
#include "ui/http_server.hpp"
#include "ui/worker_pool.hpp"

namespace {
std::filesystem::path executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

const char* kUsage =
    "usage: netdisk-server [--port N] [--root DIR] [--database PATH] [--mms-host HOST] [--init-db]\n"
    "       [--trusted-proxy ADDR]... [--max-connections N]";

// The option's value as a whole number from lo to hi; throws a readable message otherwise.
long wholeNumber(const std::string& option, const std::string& v, long lo, long hi) {
    std::size_t used = 0;
    long n = lo - 1;
    try {
        n = std::stol(v, &used);
    } catch (const std::exception&) {
    }
    if (used != v.size() || n < lo || n > hi)
        throw std::invalid_argument(option + " takes a number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + ", not " + v);
    return n;
}
}  // namespace

TServerModule::Options TServerModule::parseOptions(int argc, char** argv) {
    Options o;
    o.root = executableFolder();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (arg == "--port") {
            o.port = static_cast<unsigned short>(wholeNumber(arg, value(), 0, 65535));
        } else if (arg == "--root") {
            o.root = std::filesystem::absolute(value());
        } else if (arg == "--database") {
            o.database = value();
        } else if (arg == "--mms-host") {
            o.mmsHost = value();
        } else if (arg == "--trusted-proxy") {
            const std::string v = value();
            boost::system::error_code ec;
            boost::asio::ip::make_address(v, ec);
            if (ec) throw std::invalid_argument("--trusted-proxy takes an IP address, not " + v);
            o.trustedProxies.push_back(v);
        } else if (arg == "--max-connections") {
            o.maxConnections = static_cast<std::size_t>(wholeNumber(arg, value(), 1, 1L << 30));
        } else if (arg == "--init-db") {
            o.initDb = true;
        } else {
            throw std::invalid_argument("unknown option " + arg + "\n" + kUsage);
        }
    }
    return o;
}

namespace {
// Database waits and password hashes tell the layer's worker pool that their thread waits.
void asBlocking(const std::function<void()>& work) {
    ui::BlockingScope scope;
    work();
}
}  // namespace

TServerModule::TServerModule(Options options, SignInThrottle::Now clock)
    : options_(std::move(options)),
      databasePool_(std::make_shared<store::ConnectionPool>(databasePath().string(), options_.databaseConnections,
                                                            asBlocking)),
      hashes_(options_.concurrentHashes, asBlocking),
      fileAccess_(std::make_shared<FileAccess>(databasePath().string())),
      signInThrottle_(std::make_unique<SignInThrottle>(std::move(clock))) {
    ServerModuleCreate();
}

std::string TServerModule::asset(std::string_view name) {
    const ui::EmbeddedFile* f = ui::findEmbedded(app_assets(), name);
    if (!f) throw std::logic_error("missing asset " + std::string(name));
    return std::string(f->bytes);
}

ui::ServerSettings TServerModule::settings() const {
    ui::ServerSettings s;
    s.port = options_.port;
    s.title = "网盘";
    s.charset = "UTF-8";
    s.locale = "zh_CN";
    s.sessionTimeout = std::chrono::milliseconds(60000000);
    s.ajaxTimeout = std::chrono::milliseconds(30000000);
    s.tempFolder = options_.root / "temp";
    s.customFiles = {"audiojs/audio.min.js"};
    s.favicon = "/~res/favicon.svg";
    s.loadingMessage = "页面载入中...推荐使用IE8及谷歌浏览器以提供最佳体验...";
    s.unavailableMessage = "服务已中断，请刷新";
    s.terminateMessage = "请重新登录";
    s.invalidSessionMessage = "欢迎您再次使用";
    s.connectionErrorMessage = "Connection Error";
    s.retryingMessage = "Retrying...";
    s.terminateTemplate = asset("terminate.html");
    s.invalidSessionTemplate = asset("invalid-session.html");
    s.exceptionTemplate = asset("exception.html");
    // Stored files may be private, deleted or replaced: no shared cache keeps them, and a browser
    // asks again (cheaply, by ETag) each time.
    s.mounts = {ui::StaticMount{"files/", filesFolder(), true, "private, no-cache"},
                ui::StaticMount{"audiojs/", audiojsFolder(), false, ""}};
    s.resources = &app_assets();
    s.trustedProxies = options_.trustedProxies;
    s.maxConnections = options_.maxConnections;
    s.accessLog = options_.accessLog;
    // Healthy while a connection of the sessions' pool answers a statement.
    s.health = [pool = databasePool_]() -> std::pair<bool, std::string> {
        try {
            auto db = pool->borrow();
            int one = 0;
            db.statement([&](soci::session& sql) { sql << "select 1", soci::into(one); });
            if (one != 1) return {false, "unexpected answer to a probe"};
            return {true, {}};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    s.staticAccess = [access = fileAccess_](const ui::StaticLookup& file, const std::string& browserKey) {
        return file.mount->prefix != "files/" || access->allows(file.relative, browserKey);
    };
    return s;
}

std::unique_ptr<ui::Application> TServerModule::makeApplication() const {
    return std::make_unique<ui::Application>(
        settings(), [this](ui::Session& s) { return std::make_unique<TMainModule>(s, *this); },
        [](ui::Session& s) { return std::make_unique<TfrmMain>(s); });
}

int TServerModule::main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
        if (options.initDb) {
            store::Database::createIfMissing(std::filesystem::absolute(options.database).string());
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    try {
        TServerModule server(options);
        std::filesystem::create_directories(server.filesFolder());
        std::filesystem::create_directories(server.audiojsFolder());
        // A server killed while storing leaves temporary files; no session is storing yet.
        store::FileStore(server.filesFolder()).sweepLeftovers();
        auto app = server.makeApplication();
        ui::ServeOptions serve;
        serve.address = "0.0.0.0";
        serve.port = options.port;
        serve.ioThreads = std::max(2u, std::thread::hardware_concurrency());
        serve.listening = [](unsigned short port) { std::cout << "listening on port " << port << std::endl; };
        ui::serve(*app, serve);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "netdisk-server: " << e.what() << "\n";
        return 1;
    }
}
