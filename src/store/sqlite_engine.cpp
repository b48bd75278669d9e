// SQLite: a file opened without ever creating it, WAL and a busy timeout so that concurrent
// statements wait for each other, and a connection that always knows which file it has open.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "store/engine.hpp"
#include "store/soci_guard.hpp"

namespace store::detail {

namespace {

using Kind = DatabaseError::Kind;

// "file:" URI of an absolute path, every byte but unreserved characters and "/" percent-encoded,
// so that "?", "#", "%", spaces and quotes in the path reach SQLite (and SOCI's key=value parser)
// unharmed.
std::string fileUri(const std::string& path, std::string_view mode) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string abs = std::filesystem::absolute(std::filesystem::path(path)).string();
    std::string uri = "file:";
    for (unsigned char c : abs) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    uri += "?mode=";
    uri += mode;
    return uri;
}

// SOCI 4.0.3 opens with SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE and without SQLITE_OPEN_URI, so
// the "file:" form is understood only when SQLite has URI filenames switched on. Debian builds it
// with SQLITE_USE_URI; on a build without it, switch them on globally before SQLite initialises
// (sqlite3_config is refused once it is initialised; the store tests check that a missing file is
// refused and not created).
void enableUriFilenames() {
    static const bool done = [] {
        if (!sqlite_api::sqlite3_compileoption_used("USE_URI")) sqlite_api::sqlite3_config(SQLITE_CONFIG_URI, 1);
        return true;
    }();
    (void)done;
}

std::unique_ptr<soci::session> openSession(const std::string& path, std::string_view mode) {
    enableUriFilenames();
    const std::string conn = "db=" + fileUri(path, mode) + " timeout=10";
    return guarded([&] { return std::make_unique<soci::session>(soci::sqlite3, conn); }, Kind::Unavailable);
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Failures after which the connection cannot be trusted any more: the file went read-only or
// away under it, or what it reads is not the database it opened.
bool isConnectionFault(const soci::soci_error& e) {
    if (const auto* s = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
        switch (s->result() & 0xff) {
            case SQLITE_READONLY:
            case SQLITE_IOERR:
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
            case SQLITE_CANTOPEN:
                return true;
            default:
                break;
        }
    }
    const std::string msg = e.get_error_message();
    for (const char* needle : {"disk I/O error", "readonly database", "malformed", "not a database"}) {
        if (msg.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool isUniqueViolation(const soci::soci_error& e) {
    const std::string msg = e.get_error_message();
    return msg.find("UNIQUE constraint failed") != std::string::npos ||
           msg.find("PRIMARY KEY constraint failed") != std::string::npos;
}

constexpr const char* kReplacedMessage = "the database file was replaced or removed; please try again";
constexpr const char* kLostWriteMessage = "the database file was replaced during the change; it was not saved";

class SqliteConnection final : public Connection {
public:
    SqliteConnection(std::unique_ptr<soci::session> s, FileId id, std::string path)
        : Connection(std::move(s)), id_(id), path_(std::move(path)) {}

    // SQLite does not checkpoint on closing a connection whose file was moved or removed, which
    // would leave its -wal at the path for the next file there to read as its own: empty it first.
    ~SqliteConnection() override {
        if (matches()) return;
        try {
            *sql_ << "pragma wal_checkpoint(TRUNCATE)";
        } catch (const soci::soci_error&) {
            // Another connection to the old file still reads; it empties the file when it closes.
        }
    }

    bool usable() override { return matches(); }
    const char* unusableMessage() const override { return kReplacedMessage; }
    bool stale() const override {
        const auto now = fileIdOf(path_);
        return now && *now != id_;
    }

    void run(const std::function<void(soci::session&)>& work) override {
        sqlite_api::sqlite3* h = handle();
        const int before = sqlite_api::sqlite3_total_changes(h);
        try {
            work(*sql_);
        } catch (const soci::soci_error& e) {
            Kind kind = Kind::Other;
            if (isConnectionFault(e)) {
                broken = true;
                kind = Kind::Unavailable;
            } else if (isUniqueViolation(e)) {
                kind = Kind::Duplicate;
            }
            throw DatabaseError(engineMessage(e), kind);
        }
        // Rows changed in a file that is no longer at the path are changes nobody will see.
        if (sqlite_api::sqlite3_total_changes(h) != before && !matches()) {
            broken = true;
            throw DatabaseError(kLostWriteMessage, Kind::Unavailable);
        }
    }

private:
    bool matches() const {
        const auto now = fileIdOf(path_);
        return now && *now == id_;
    }
    sqlite_api::sqlite3* handle() const { return static_cast<soci::sqlite3_session_backend*>(sql_->get_backend())->conn_; }

    const FileId id_;
    const std::string path_;
};

class SqliteEngine final : public Engine {
public:
    using Engine::Engine;

    std::unique_ptr<Connection> connect() const override {
        const std::string& path = address();
        // The file checked before and after opening: a connection always knows which file it has.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto before = fileIdOf(path);
            std::unique_ptr<soci::session> s = openSession(path, "rw");
            guarded(
                [&] {
                    std::string mode;
                    *s << "pragma journal_mode=wal", soci::into(mode);  // reads the header: fails on a non-database
                    *s << "pragma busy_timeout=10000";
                    // Each connection's page cache is its own; a server has only a pool of a few
                    // (8 by default) shared by all its sessions, so 1 MiB each keeps the hot index
                    // pages of the listings without growing with the sessions. Memory-mapped reads
                    // stay off: a mapped file that is truncated or replaced under the server would
                    // fault instead of failing a statement.
                    *s << "pragma cache_size=-1024";
                    *s << "pragma mmap_size=0";
                },
                Kind::Unavailable);
            const auto after = fileIdOf(path);
            if (before && after && *before == *after) return std::make_unique<SqliteConnection>(std::move(s), *after, path);
        }
        throw DatabaseError(kReplacedMessage, Kind::Unavailable);
    }

    void createSchema() const override {
        std::unique_ptr<soci::session> s = openSession(address(), "rwc");
        guarded([&] {
            std::string mode;
            *s << "pragma journal_mode=wal", soci::into(mode);
            *s << "CREATE TABLE IF NOT EXISTS tbUser (FUser TEXT, FPSW TEXT)";
            // Keeps two registrations of one name racing each other from both succeeding.
            *s << "CREATE UNIQUE INDEX IF NOT EXISTS ixUserName ON tbUser (FUser)";
            *s << "CREATE TABLE IF NOT EXISTS tbFile ("
                  "FID INTEGER PRIMARY KEY AUTOINCREMENT, FTitleName TEXT, FResName TEXT, FPlayURL TEXT, "
                  "FSize TEXT, FDate TEXT, FType TEXT, FIsShare BOOLEAN, FOwner TEXT)";
            // The two listings: the index order (with the rowid FID last) is the listing order.
            *s << "CREATE INDEX IF NOT EXISTS ixFileShared ON tbFile (FType, FIsShare, FDate)";
            *s << "CREATE INDEX IF NOT EXISTS ixFileOwner ON tbFile (FType, FOwner, FDate)";
            *s << "CREATE INDEX IF NOT EXISTS ixFileStored ON tbFile (FType, FResName)";
            *s << "CREATE TABLE IF NOT EXISTS tbSignInFail ("
                  "FAddr TEXT PRIMARY KEY, FCount INTEGER NOT NULL, FLastFail BIGINT NOT NULL, FFails TEXT NOT NULL)";
            *s << "CREATE INDEX IF NOT EXISTS ixSignInFailLast ON tbSignInFail (FLastFail)";
            *s << "CREATE TABLE IF NOT EXISTS tbRegAddr ("
                  "FAddr TEXT PRIMARY KEY, FCount INTEGER NOT NULL, FLast BIGINT NOT NULL, FTimes TEXT NOT NULL)";
            *s << "CREATE INDEX IF NOT EXISTS ixRegAddrLast ON tbRegAddr (FLast)";
        });
    }

    const char* beginTransaction() const override { return "BEGIN IMMEDIATE"; }
    const char* lockRows() const override { return ""; }
    const char* tryJobLock() const override { return nullptr; }
    const char* jobUnlock() const override { return nullptr; }
};

}  // namespace

std::unique_ptr<Engine> makeSqliteEngine(const std::string& path) { return std::make_unique<SqliteEngine>(path); }

}  // namespace store::detail
