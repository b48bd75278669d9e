#include "store/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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

constexpr const char* kReplacedMessage = "the database file was replaced or removed; please try again";
constexpr const char* kLostWriteMessage = "the database file was replaced during the change; it was not saved";

// A writer that still has the old file open would share the -wal and -shm names with a fresh
// connection to the new file; fresh connections wait this long for such writers to finish.
constexpr auto kStaleWait = std::chrono::seconds(10);

}  // namespace

class Connection {
public:
    Connection(std::unique_ptr<soci::session> s, FileId id, std::string path)
        : sql(std::move(s)), id(id), pathAtOpen(std::move(path)) {}
    bool matches(const std::string& path) const {
        const auto now = fileIdOf(path);
        return now && *now == id;
    }
    sqlite_api::sqlite3* handle() const { return static_cast<soci::sqlite3_session_backend*>(sql->get_backend())->conn_; }

    // SQLite does not checkpoint on closing a connection whose file was moved or removed, which
    // would leave its -wal at the path for the next file there to read as its own: empty it first.
    ~Connection() {
        if (matches(pathAtOpen)) return;
        try {
            *sql << "pragma wal_checkpoint(TRUNCATE)";
        } catch (const soci::soci_error&) {
            // Another connection to the old file still reads; it empties the file when it closes.
        }
    }

    std::unique_ptr<soci::session> sql;
    const FileId id;
    const std::string pathAtOpen;
    bool broken = false;
};

namespace {

std::unique_ptr<Connection> openConnection(const std::string& path) {
    // The file checked before and after opening: a connection always knows which file it has.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = fileIdOf(path);
        std::unique_ptr<soci::session> s = connect(path, "rw");
        detail::guarded([&] {
            std::string mode;
            *s << "pragma journal_mode=wal", soci::into(mode);  // reads the header: fails on a non-database
            *s << "pragma busy_timeout=10000";
            *s << "pragma cache_size=-64";  // 64 KiB page cache per connection
        });
        const auto after = fileIdOf(path);
        if (before && after && *before == *after) return std::make_unique<Connection>(std::move(s), *after, path);
    }
    throw DatabaseError(kReplacedMessage);
}

}  // namespace

// ---- pool -----------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::string path, std::size_t size, BlockingHook blocking)
    : path_(std::move(path)), size_(std::max<std::size_t>(size, 1)), blocking_(std::move(blocking)) {}

ConnectionPool::~ConnectionPool() = default;

std::size_t ConnectionPool::openCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size() + lent_.size();
}

std::unique_ptr<Connection> ConnectionPool::takeIdle(std::unique_lock<std::mutex>& lock) {
    while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->broken && c->matches(path_)) return c;
        // Closed outside the lock: the last connection to a file checkpoints it on closing.
        lock.unlock();
        c.reset();
        lock.lock();
    }
    return nullptr;
}

bool ConnectionPool::staleLent() const {
    const auto now = fileIdOf(path_);
    if (!now) return false;
    for (const Connection* c : lent_) {
        if (c && c->id != *now) return true;  // null: one being opened
    }
    return false;
}

ConnectionPool::Borrowed ConnectionPool::borrow() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (std::unique_ptr<Connection> c = takeIdle(lock)) {
            lent_.push_back(c.get());
            return Borrowed(*this, std::move(c));
        }
        if (idle_.size() + lent_.size() < size_) {
            returned_.wait_for(lock, kStaleWait, [&] { return !staleLent(); });
            // The place is taken by a null entry while the connection opens outside the lock.
            lent_.push_back(nullptr);
            lock.unlock();
            std::unique_ptr<Connection> c;
            try {
                c = openConnection(path_);
            } catch (...) {
                lock.lock();
                lent_.erase(std::find(lent_.begin(), lent_.end(), nullptr));
                returned_.notify_one();
                throw;
            }
            lock.lock();
            *std::find(lent_.begin(), lent_.end(), nullptr) = c.get();
            return Borrowed(*this, std::move(c));
        }
        returned_.wait(lock);
    }
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> c) noexcept {
    std::unique_lock lock(mutex_);
    std::erase(lent_, c.get());
    if (!c->broken) idle_.push_back(std::move(c));
    lock.unlock();
    returned_.notify_all();
    c.reset();  // a broken one closes here, outside the lock
}

ConnectionPool::Borrowed::Borrowed(ConnectionPool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}

ConnectionPool::Borrowed::Borrowed(Borrowed&& o) noexcept : pool_(o.pool_), c_(std::move(o.c_)) {}

ConnectionPool::Borrowed::~Borrowed() {
    if (c_) pool_->giveBack(std::move(c_));
}

soci::session& ConnectionPool::Borrowed::sql() { return *c_->sql; }

void ConnectionPool::Borrowed::discard() noexcept { c_->broken = true; }

void ConnectionPool::Borrowed::checkCurrent() {
    if (c_->broken || !c_->matches(pool_->path())) {
        c_->broken = true;
        throw DatabaseError(kReplacedMessage);
    }
}

void ConnectionPool::Borrowed::statement(const std::function<void(soci::session&)>& work) {
    checkCurrent();
    sqlite_api::sqlite3* h = c_->handle();
    const int before = sqlite_api::sqlite3_total_changes(h);
    try {
        work(*c_->sql);
    } catch (const soci::soci_error& e) {
        if (isConnectionFault(e)) c_->broken = true;
        throw DatabaseError(detail::engineMessage(e));
    }
    // Rows changed in a file that is no longer at the path are changes nobody will see.
    if (sqlite_api::sqlite3_total_changes(h) != before && !c_->matches(pool_->path())) {
        c_->broken = true;
        throw DatabaseError(kLostWriteMessage);
    }
}

// ---- handle ---------------------------------------------------------------------------------

Database::Database(std::string path) : pool_(std::make_shared<ConnectionPool>(std::move(path), 1)) {}

Database::Database(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

Database::~Database() = default;

void Database::open() {
    if (held_) return held_->checkCurrent();
    runBlocking(pool_->blocking(), [&] { ConnectionPool::Borrowed b = pool_->borrow(); });
}

void Database::tryOpen() noexcept {
    try {
        open();
    } catch (...) {
    }
}

bool Database::isOpen() const noexcept { return pool_->openCount() > 0; }

void Database::execute(const std::function<void(soci::session&)>& work) {
    runBlocking(pool_->blocking(), [&] {
        if (held_) return held_->statement(work);
        ConnectionPool::Borrowed b = pool_->borrow();
        b.statement(work);
    });
}

Database::Lease::Lease(Database& db) : db_(db) {
    if (db_.holds_ == 0) runBlocking(db_.pool_->blocking(), [&] { db_.held_.emplace(db_.pool_->borrow()); });
    ++db_.holds_;
}

Database::Lease::~Lease() {
    if (--db_.holds_ == 0) db_.held_.reset();
}

soci::session& Database::Lease::sql() { return db_.held_->sql(); }

Transaction::Transaction(Database& db) : db_(db), lease_(db) {
    db_.run([](soci::session& s) { s << "BEGIN IMMEDIATE"; });
}

Transaction::~Transaction() {
    if (done_) return;
    try {
        db_.run([](soci::session& s) { s << "ROLLBACK"; });
    } catch (const DatabaseError&) {
        db_.held_->discard();  // closing the connection rolls back what it had begun
    }
}

void Transaction::commit() {
    db_.run([](soci::session& s) { s << "COMMIT"; });
    done_ = true;
    db_.held_->checkCurrent();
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
