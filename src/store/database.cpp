#include "store/database.hpp"

#include <filesystem>
#include <string_view>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "store/soci_guard.hpp"

namespace store {

namespace detail {

std::string engineMessage(const soci::soci_error& e) {
    std::string msg = e.get_error_message();
    // SOCI prefixes the SQLite text with its own function name ("sqlite3_statement_backend::
    // loadOne: UNIQUE constraint failed: ..."); keep only what the engine said.
    for (std::string_view prefix : {"sqlite3_statement_backend::", "sqlite3_session_backend::"}) {
        if (msg.rfind(prefix, 0) == 0) {
            if (auto colon = msg.find(": "); colon != std::string::npos) msg.erase(0, colon + 2);
            break;
        }
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg.empty() ? std::string("database error") : msg;
}

}  // namespace detail

namespace {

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

std::unique_ptr<soci::session> connect(const std::string& path, std::string_view mode) {
    enableUriFilenames();
    const std::string conn = "db=" + fileUri(path, mode) + " timeout=10";
    return detail::guarded([&] { return std::make_unique<soci::session>(soci::sqlite3, conn); });
}

}  // namespace

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() = default;

void Database::open() {
    std::unique_ptr<soci::session> s = connect(path_, "rw");
    detail::guarded([&] {
        std::string mode;
        *s << "pragma journal_mode=wal", soci::into(mode);  // reads the header: fails on a non-database
        *s << "pragma busy_timeout=10000";
        *s << "pragma cache_size=-64";  // 64 KiB page cache: one connection per browser session
    });
    sql_ = std::move(s);
}

void Database::tryOpen() noexcept {
    if (isOpen()) return;
    try {
        open();
    } catch (...) {
    }
}

bool Database::isOpen() const noexcept { return sql_ != nullptr; }

soci::session& Database::sql() {
    if (!isOpen()) open();
    return *sql_;
}

void Database::createIfMissing(const std::string& path) {
    std::unique_ptr<soci::session> s = connect(path, "rwc");
    detail::guarded([&] {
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
    });
}

}  // namespace store
