#pragma once
// The server module: the server's settings, the static folders and the process entry.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/FileAccess.hpp"
#include "store/database.hpp"
#include "store/address.hpp"
#include "store/files.hpp"
#include "store/hash_limiter.hpp"
#include "app/RegistrationThrottle.hpp"
#include "app/SignInThrottle.hpp"
#include "app/StraySweep.hpp"
#include "ui/application.hpp"

// The application's pictures and templates, compiled into the binary.
const std::vector<ui::EmbeddedFile>& app_assets();

class TServerModule {
public:
    // The cores the process may run on, at least two.
    static unsigned coreCount();
    // The command line: the only options the server takes.
    struct Options {
        unsigned short port = 80;
        std::string listen = "0.0.0.0";      // the address to listen on (default: all of IPv4)
        std::filesystem::path root;          // the program's folder: files/, temp/, audiojs/
        std::string files;                   // the stored files: a folder or an s3:// address; empty:
                                             // files/ of the program's folder
        // A SQLite file (relative to the working directory) or a postgresql:// URI.
        std::string database = "db.mdb";
        std::string mmsHost = "127.0.0.1";   // host of the default video-link address
        bool initDb = false;                 // create the database if missing, then exit
        bool help = false;                   // print the options, then exit
        // How long downloads and uploads in progress may go on after SIGTERM.
        std::chrono::seconds stopGrace{30};
        // Not on the command line; all follow the machine's cores. The I/O threads (one a core)
        // answer the events whose handlers wait for nothing. Password hashes (64 MiB each): so
        // many run at once, so many more wait for a turn (an office signing in at nine: a wait of
        // about eight hashes at most), and past that one is refused as busy.
        // The blocking pool has a thread for each hash turn and waiting place and a core's worth
        // more for database writes. One database connection per thread that may use one (the
        // sweep's included), so no thread ever waits for a connection.
        unsigned ioThreads = coreCount();
        unsigned concurrentHashes = std::max(1u, coreCount() / 2);
        unsigned queuedHashes = 8 * concurrentHashes;
        unsigned blockingThreads = concurrentHashes + queuedHashes + coreCount();
        std::size_t databaseConnections = ioThreads + blockingThreads + 1;
        // Accounts one client address may register within an hour.
        std::size_t registrationsPerAddress = 20;
        std::vector<std::string> trustedProxies;  // peers whose X-Forwarded-For is believed
        std::vector<std::string> allowedOrigins;  // other origins whose pages may open the socket
        std::size_t maxConnections = 0;           // 0: derived from the descriptor limit
        std::size_t sessionsPerAddress = 200;     // sessions not signed in from one client address
        bool accessLog = true;                    // requests and sessions logged on standard output
        StraySweep::Settings sweep;                  // the grace of new stored files, the age of temporaries
        std::chrono::seconds sweepInterval{600};     // between rounds of the sweep after the one at start
    };
    // Throws std::invalid_argument with a readable message on a bad command line.
    static Options parseOptions(int argc, char** argv);
    // The database named on the command line cannot be reached at start.
    struct DatabaseUnreachable : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Throws DatabaseUnreachable, with the address's password masked, when no connection opens.
    void checkDatabase() const;
    // The process entry: registers the modules and the main page, serves until stopped.
    static int main(int argc, char** argv);

    // clock: what the sign-in and registration throttles read the time from.
    explicit TServerModule(Options options, SignInThrottle::Now clock = SignInThrottle::Clock::now);
    void ServerModuleCreate() {}

    const Options& options() const noexcept { return options_; }
    // The stored files are in an S3 bucket, not a folder.
    bool filesInBucket() const { return store::isS3Address(options_.files); }
    // Throws store::S3Error naming the bucket when it cannot be reached or refuses the key.
    void checkBucket() const;
    // The files folder, when the stored files are in one.
    std::filesystem::path filesFolder() const {
        return options_.files.empty() ? options_.root / "files" : std::filesystem::path(options_.files);
    }
    std::filesystem::path audiojsFolder() const { return options_.root / "audiojs"; }
    // The database option as the store takes it: a file made absolute, a URI as it is.
    std::string databaseAddress() const;
    // The settings the server runs with.
    ui::ServerSettings settings() const;
    // The application with its session module and main page registered.
    std::unique_ptr<ui::Application> makeApplication() const;
    // The page template of that name from the assets.
    static std::string asset(std::string_view name);

    FileAccess& fileAccess() const { return *fileAccess_; }
    // Where every session stores its uploads: the files folder or the bucket.
    store::FileStore& fileStore() const { return *fileStore_; }
    // The connections every session's statements borrow from.
    const std::shared_ptr<store::ConnectionPool>& databasePool() const noexcept { return databasePool_; }
    // Every password hash and check goes through here.
    store::HashLimiter& hashes() const noexcept { return hashes_; }
    // Shared by all sessions: failed sign-ins are counted by client address.
    SignInThrottle& signInThrottle() const { return *signInThrottle_; }
    // Shared by all sessions: registrations are counted by client address.
    RegistrationThrottle& registrationThrottle() const { return *registrationThrottle_; }

private:
    Options options_;
    std::shared_ptr<store::ConnectionPool> databasePool_;
    mutable store::HashLimiter hashes_;
    std::shared_ptr<FileAccess> fileAccess_;
    std::unique_ptr<store::FileStore> fileStore_;
    std::unique_ptr<SignInThrottle> signInThrottle_;
    std::unique_ptr<RegistrationThrottle> registrationThrottle_;
};
