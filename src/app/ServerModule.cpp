#include "app/ServerModule.hpp"

#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <soci/soci.h>

#include "app/Main.hpp"
#include "app/MainModule.hpp"
#include "app/StoredFileSource.hpp"
#include "app/StoredUpload.hpp"
#include "store/address.hpp"
#include "store/database.hpp"
#include "store/folder_store.hpp"
#include "store/s3_store.hpp"
#include "ui/http_server.hpp"
#include "ui/origin.hpp"

namespace {
// A value given as env:NAME comes from that environment variable: the command line of a process
// is open to every user of the machine (ps), its environment only to its owner.
std::string fromEnvironment(const std::string& option, const std::string& value) {
    if (value.rfind("env:", 0) != 0) return value;
    const std::string name = value.substr(4);
    const char* set = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!set || !*set) throw std::invalid_argument(option + " " + value + ": the environment variable " + name + " is not set");
    return set;
}

std::filesystem::path executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

const char* kUsage =
    "usage: netdisk-server [--port N] [--listen ADDR] [--root DIR] [--files DIR|S3] [--database FILE|URI]\n"
    "       [--mms-host HOST] [--init-db] [--trusted-proxy ADDR]... [--max-connections N] [--sessions-per-address N]\n"
    "       [--registrations-per-address N] [--allowed-origin O]... [--stop-grace S] [--stray-grace SECONDS] [--sweep-every SECONDS]\n"
    "       [--unfinished-age SECONDS] [--help]";

const char* kHelp =
    "Serves the network disk over HTTP until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N             the TCP port to listen on (default 80; 0 picks a free one)\n"
    "  --listen ADDR        the IP address to listen on (default 0.0.0.0: every IPv4 address;\n"
    "                       :: for IPv6 too, 127.0.0.1 behind a front on this machine)\n"
    "  --root DIR           the program's folder with files/, temp/ and audiojs/\n"
    "                       (default: the folder of this binary)\n"
    "  --files DIR|S3       the stored files, when not files/ of the program's folder: a\n"
    "                       folder, or an S3 bucket s3://ACCESS:SECRET@host:port/bucket\n"
    "                       (s3s:// for TLS; ?region=R); several servers share one\n"
    "  --database FILE|URI  the database: a SQLite file (default db.mdb in the working\n"
    "                       directory) or postgresql://user:password@host:port/dbname\n"
    "                       (either of the two may be given as env:NAME, read from that\n"
    "                       environment variable, so that its secret is not on the command line)\n"
    "  --init-db            create the database with its tables when missing, then exit\n"
    "  --mms-host HOST      the host of the default video-link address (default 127.0.0.1)\n"
    "  --trusted-proxy ADDR a reverse proxy whose X-Forwarded-For names the client;\n"
    "                       may be repeated\n"
    "  --max-connections N  open connections at most (default: from the descriptor limit)\n"
    "  --sessions-per-address N\n"
    "                       pages not signed in that one client address keeps open at most;\n"
    "                       past it its idlest is ended (default 200)\n"
    "  --registrations-per-address N\n"
    "                       accounts one client address may register within an hour (default 20)\n"
    "  --allowed-origin O   an origin (https://disk.example.org) whose pages may open the event\n"
    "                       socket besides the request's own Host (a proxy that rewrites it);\n"
    "                       may be repeated\n"
    "  --stop-grace S       on SIGINT or SIGTERM, stop accepting and let downloads and uploads\n"
    "                       in progress go on for up to S seconds (default 30); a second\n"
    "                       signal stops at once\n"
    "  --stray-grace SECONDS  stored files no row names are swept once they are this old\n"
    "                       (default 3600: an upload elsewhere may be between its file and its row)\n"
    "  --sweep-every SECONDS  the sweep's interval after its round at start (default 600)\n"
    "  --unfinished-age SECONDS  what unfinished uploads left (temporary files, multipart\n"
    "                       uploads) is swept once untouched this long (default 86400: an upload\n"
    "                       elsewhere may still be going on)\n"
    "  --help               print this and exit\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 another failure, 2 a bad command line,\n"
    "3 the port cannot be listened on, 4 the database cannot be reached.\n";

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

// The option's value when it is an IP address; throws a readable message otherwise.
std::string ipAddress(const std::string& option, const std::string& v) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(v, ec);
    if (ec) throw std::invalid_argument(option + " takes an IP address, not " + v);
    return v;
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
        } else if (arg == "--listen") {
            o.listen = ipAddress(arg, value());
        } else if (arg == "--stop-grace") {
            o.stopGrace = std::chrono::seconds(wholeNumber(arg, value(), 0, 24 * 3600));
        } else if (arg == "--root") {
            o.root = std::filesystem::absolute(value());
        } else if (arg == "--files") {
            o.files = fromEnvironment(arg, value());
            if (store::isS3Address(o.files))
                store::parseS3Address(o.files);  // refused now, with the secret masked, when malformed
            else
                o.files = std::filesystem::absolute(o.files).string();
        } else if (arg == "--database") {
            o.database = fromEnvironment(arg, value());
            store::checkAddress(o.database);
        } else if (arg == "--mms-host") {
            o.mmsHost = value();
        } else if (arg == "--trusted-proxy") {
            o.trustedProxies.push_back(ipAddress(arg, value()));
        } else if (arg == "--max-connections") {
            o.maxConnections = static_cast<std::size_t>(wholeNumber(arg, value(), 1, 1L << 30));
        } else if (arg == "--sessions-per-address") {
            o.sessionsPerAddress = static_cast<std::size_t>(wholeNumber(arg, value(), 1, 1L << 30));
        } else if (arg == "--registrations-per-address") {
            o.registrationsPerAddress = static_cast<std::size_t>(wholeNumber(arg, value(), 1, 1L << 30));
        } else if (arg == "--allowed-origin") {
            const std::string v = value();
            if (!ui::isOrigin(v)) throw std::invalid_argument("--allowed-origin takes an origin such as https://disk.example.org, not " + v);
            o.allowedOrigins.push_back(v);
        } else if (arg == "--stray-grace") {
            o.sweep.grace = std::chrono::seconds(wholeNumber(arg, value(), 0, 10L * 365 * 24 * 3600));
        } else if (arg == "--unfinished-age") {
            o.sweep.unfinishedAge = std::chrono::seconds(wholeNumber(arg, value(), 1, 10L * 365 * 24 * 3600));
        } else if (arg == "--sweep-every") {
            o.sweepInterval = std::chrono::seconds(wholeNumber(arg, value(), 1, 7L * 24 * 3600));
        } else if (arg == "--init-db") {
            o.initDb = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else {
            throw std::invalid_argument("unknown option " + arg + "\n" + kUsage);
        }
    }
    return o;
}

namespace {
std::unique_ptr<store::FileStore> fileStoreOf(const TServerModule& server, const std::string& option) {
    if (store::isS3Address(option)) return std::make_unique<store::S3Store>(store::parseS3Address(option));
    return std::make_unique<store::FolderStore>(server.filesFolder());
}

// Ready while a connection of the sessions' pool answers a statement. What went wrong is written
// to the log when it changes (a check may come every second), never into the answer.
class DatabaseProbe {
public:
    explicit DatabaseProbe(std::shared_ptr<store::ConnectionPool> pool) : pool_(std::move(pool)) {}
    ui::Readiness check() {
        ui::Readiness r;
        try {
            auto db = pool_->borrow();
            int one = 0;
            db.statement([&](soci::session& sql) { sql << "select 1", soci::into(one); });
            if (one != 1) r = {false, "database", "unavailable", "unexpected answer to a probe"};
        } catch (const std::exception& e) {
            r = {false, "database", "unavailable", e.what()};
        }
        note(r);
        return r;
    }

private:
    void note(const ui::Readiness& r) {
        std::lock_guard lock(mutex_);
        if (r.details == last_) return;
        if (r.ready)
            std::cerr << "readiness: the database answers again" << std::endl;
        else
            std::cerr << "readiness: the database does not answer: " << r.details << std::endl;
        last_ = r.details;
    }
    std::shared_ptr<store::ConnectionPool> pool_;
    std::mutex mutex_;
    std::string last_;  // details of the last check; empty while ready
};

std::string databaseAddressOf(const std::string& option) {
    return store::isPostgresAddress(option) ? option : std::filesystem::absolute(option).string();
}
}  // namespace

TServerModule::TServerModule(Options options, SignInThrottle::Now clock)
    : options_(std::move(options)),
      databasePool_(std::make_shared<store::ConnectionPool>(databaseAddress(), options_.databaseConnections)),
      hashes_(options_.concurrentHashes, options_.queuedHashes),
      fileAccess_(std::make_shared<FileAccess>(databasePool_)),
      fileStore_(fileStoreOf(*this, options_.files)),
      signInThrottle_(std::make_unique<SignInThrottle>(databasePool_, clock)),
      registrationThrottle_(std::make_unique<RegistrationThrottle>(
          databasePool_, RegistrationThrottle::Limits{options_.registrationsPerAddress}, std::move(clock))) {
    ServerModuleCreate();
}

unsigned TServerModule::coreCount() {
    // The cores this process may run on (taskset, a container's CPU set), not all the machine's.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const unsigned n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                                      : std::thread::hardware_concurrency();
    return std::max(2u, n);
}

void TServerModule::checkBucket() const { store::S3Client(store::parseS3Address(options_.files)).checkBucket(); }

std::string TServerModule::databaseAddress() const { return databaseAddressOf(options_.database); }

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
    // Uploads go into the stored files as they arrive, not into a temporary file first.
    s.uploadSinks = [files = fileStore_.get()](const std::string& fileName, std::uint64_t length, ui::UploadArrival arrival) {
        return std::make_unique<StoredUpload>(*files, fileName, length, arrival);
    };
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
    s.mounts = {ui::StaticMount{"files/", filesFolder(), true, "private, no-cache", nullptr},
                ui::StaticMount{"audiojs/", audiojsFolder(), false, "", nullptr}};
    // A bucket's files are read from it, not sent from a folder.
    if (filesInBucket()) s.mounts.front().source = storedFileSource(*fileStore_);
    s.resources = &app_assets();
    s.trustedProxies = options_.trustedProxies;
    s.maxConnections = options_.maxConnections;
    s.maxSessionsPerAddress = options_.sessionsPerAddress;
    s.accessLog = options_.accessLog;
    s.blockingThreads = options_.blockingThreads;
    s.ioThreads = options_.ioThreads;
    s.readiness = [probe = std::make_shared<DatabaseProbe>(databasePool_)] { return probe->check(); };
    s.allowedOrigins = options_.allowedOrigins;
    // A stored file goes under its row's title; the player's files under their own names.
    s.staticAccess = [access = fileAccess_](const ui::StaticLookup& file, const std::string& browserKey) {
        if (file.mount->prefix != "files/") return ui::StaticDecision{true, {}};
        auto d = access->decide(file.relative, browserKey);
        return ui::StaticDecision{d.allowed, std::move(d.title)};
    };
    s.staticAccessAtOnce = [access = fileAccess_](const ui::StaticLookup& file,
                                                  const std::string& browserKey) -> std::optional<ui::StaticDecision> {
        if (file.mount->prefix != "files/") return ui::StaticDecision{true, {}};
        auto d = access->decideFromMemory(file.relative, browserKey);
        if (!d) return std::nullopt;
        return ui::StaticDecision{d->allowed, std::move(d->title)};
    };
    return s;
}

std::unique_ptr<ui::Application> TServerModule::makeApplication() const {
    return std::make_unique<ui::Application>(
        settings(), [this](ui::Session& s) { return std::make_unique<TMainModule>(s, *this); },
        [](ui::Session& s) { return std::make_unique<TfrmMain>(s); });
}

namespace {
// Exit statuses an operator's scripts can tell apart.
constexpr int kFailed = 1, kBadCommandLine = 2, kPortUnavailable = 3, kDatabaseUnreachable = 4;

// A failure to listen, said in the operator's words.
std::string listenFailure(const std::string& address, unsigned short port, const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    const std::string p = "port " + std::to_string(port);
    if (ec == errc::address_in_use) return p + " is already in use";
    if (ec == errc::permission_denied) return p + " needs root or the CAP_NET_BIND_SERVICE capability";
    if (ec == errc::address_not_available) return "cannot listen on " + address + ": no interface of this machine has it";
    return "cannot listen on " + address + " " + p + ": " + ec.message();
}
}  // namespace

void TServerModule::checkDatabase() const {
    try {
        store::Database(databasePool_).open();
    } catch (const std::exception& e) {
        // The store's own message may name the address already (masked).
        const std::string shown = store::maskPassword(options_.database);
        const std::string why = e.what();
        throw DatabaseUnreachable("cannot reach the database" +
                                  (why.find(shown) == std::string::npos ? " " + shown : std::string()) + ": " + why);
    }
}

int TServerModule::main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
        if (options.help) {
            std::cout << kUsage << "\n\n" << kHelp;
            return 0;
        }
        if (options.initDb) {
            store::Database::createIfMissing(databaseAddressOf(options.database));
            std::cout << "database ready: " << store::maskPassword(options.database) << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "netdisk-server: " << e.what() << "\n";
        return kBadCommandLine;
    }
    try {
        TServerModule server(options);
        server.checkDatabase();
        if (!server.filesInBucket()) std::filesystem::create_directories(server.filesFolder());
        std::filesystem::create_directories(server.audiojsFolder());
        // A bucket that cannot be reached, or refuses the key, is named before anything is served.
        if (server.filesInBucket()) server.checkBucket();
        // At start and then every interval, one server of the database at a time: stored files
        // no row names, and what killed writes left. No session is storing yet, so in a files
        // folder of its own every temporary file is a leftover; one named by --files may be
        // shared with servers that are storing now, so there only those older than a day go.
        StraySweep sweep(server.databasePool(), server.fileStore(), options.sweep);
        try {
            const auto now = store::Clock::now();
            sweep.round(now, options.files.empty() ? std::optional(now) : std::nullopt);
        } catch (const std::exception& e) {
            std::cerr << "netdisk-server: the sweep of stored files no row names failed: " << e.what() << std::endl;
        }
        PeriodicSweep sweeping(sweep, options.sweepInterval);
        auto app = server.makeApplication();
        ui::ServeOptions serve;
        serve.address = options.listen;
        serve.port = options.port;
        serve.stopGrace = options.stopGrace;
        serve.listening = [&](unsigned short port) {
            std::cout << "listening on port " << port << " (address " << options.listen << ", database " << server.databasePool()->shownAddress() << ")"
                      << std::endl;
        };
        try {
            ui::serve(*app, serve);
        } catch (const boost::system::system_error& e) {
            if (e.code().category() != boost::system::system_category()) throw;
            std::cerr << "netdisk-server: " << listenFailure(options.listen, options.port, e.code()) << "\n";
            return kPortUnavailable;
        }
        return 0;
    } catch (const DatabaseUnreachable& e) {
        std::cerr << "netdisk-server: " << e.what() << "\n";
        return kDatabaseUnreachable;
    } catch (const std::exception& e) {
        std::cerr << "netdisk-server: " << e.what() << "\n";
        return kFailed;
    }
}
