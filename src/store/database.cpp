#include "store/database.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <soci/soci.h>

#include "store/address.hpp"
#include "store/engine.hpp"
#include "store/soci_guard.hpp"

namespace store {

namespace detail {

std::string engineMessage(const soci::soci_error& e) {
    std::string msg = e.get_error_message();
    // SOCI prefixes the engine's text with its own words ("sqlite3_statement_backend::loadOne: ",
    // "Cannot execute query. Fatal error. ERROR:  "); keep only what the engine said.
    for (std::string_view prefix : {"sqlite3_statement_backend::", "sqlite3_session_backend::"}) {
        if (msg.rfind(prefix, 0) == 0) {
            if (auto colon = msg.find(": "); colon != std::string::npos) msg.erase(0, colon + 2);
            break;
        }
    }
    for (std::string_view prefix : {"Cannot establish connection to the database.", "Cannot execute query.",
                                    "Fatal error.", "Connection failed.", "ERROR:"}) {
        while (!msg.empty() && (msg.front() == ' ' || msg.front() == '\n')) msg.erase(0, 1);
        if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
    }
    while (!msg.empty() && (msg.front() == ' ' || msg.front() == '\n')) msg.erase(0, 1);
    // PostgreSQL's DETAIL and HINT lines may quote the row's values: only the first line stays.
    if (const auto nl = msg.find('\n'); nl != std::string::npos) msg.erase(nl);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg.empty() ? std::string("database error") : msg;
}

Connection::Connection(std::unique_ptr<soci::session> s) : sql_(std::move(s)) {}

Connection::~Connection() = default;

}  // namespace detail

using detail::Connection;

namespace {
// A writer that still has the old file open would share the -wal and -shm names with a fresh
// connection to the new file; fresh connections wait this long for such writers to finish.
constexpr auto kStaleWait = std::chrono::seconds(10);
}  // namespace

// ---- pool -----------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::string address, std::size_t size)
    : address_(std::move(address)), engine_(detail::makeEngine(address_)), size_(std::max<std::size_t>(size, 1)) {}

ConnectionPool::~ConnectionPool() = default;

std::string ConnectionPool::shownAddress() const { return maskPassword(address_); }

std::size_t ConnectionPool::openCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size() + lent_.size();
}

std::unique_ptr<Connection> ConnectionPool::takeIdle(std::unique_lock<std::mutex>& lock) {
    while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->broken && c->usable()) return c;
        // Closed outside the lock: the last connection to a file checkpoints it on closing.
        lock.unlock();
        c.reset();
        lock.lock();
    }
    return nullptr;
}

bool ConnectionPool::staleLent() const {
    return std::any_of(lent_.begin(), lent_.end(), [](const Connection* c) { return c && c->stale(); });  // null: one being opened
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
                c = engine_->connect();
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

soci::session& ConnectionPool::Borrowed::sql() { return c_->sql(); }

void ConnectionPool::Borrowed::discard() noexcept { c_->broken = true; }

void ConnectionPool::Borrowed::checkCurrent() {
    if (c_->broken || !c_->usable()) {
        c_->broken = true;
        throw DatabaseError(c_->unusableMessage(), DatabaseError::Kind::Unavailable);
    }
}

void ConnectionPool::Borrowed::statement(const std::function<void(soci::session&)>& work) {
    checkCurrent();
    c_->run(work);
}

// ---- handle ---------------------------------------------------------------------------------

Database::Database(std::string address) : pool_(std::make_shared<ConnectionPool>(std::move(address), 1)) {}

Database::Database(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

Database::~Database() = default;

void Database::open() {
    if (held_) return held_->checkCurrent();
    ConnectionPool::Borrowed b = pool_->borrow();
}

void Database::tryOpen() noexcept {
    try {
        open();
    } catch (...) {
    }
}

bool Database::isOpen() const noexcept { return pool_->openCount() > 0; }

void Database::execute(const std::function<void(soci::session&)>& work) {
    if (held_) return held_->statement(work);
    ConnectionPool::Borrowed b = pool_->borrow();
    b.statement(work);
}

Database::Lease::Lease(Database& db) : db_(db) {
    if (db_.holds_ == 0) db_.held_.emplace(db_.pool_->borrow());
    ++db_.holds_;
}

Database::Lease::~Lease() {
    if (--db_.holds_ == 0) db_.held_.reset();
}

soci::session& Database::Lease::sql() { return db_.held_->sql(); }

Transaction::Transaction(Database& db) : db_(db), lease_(db) {
    const char* begin = db_.pool().engine().beginTransaction();
    db_.run([&](soci::session& s) { s << begin; });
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

const char* Transaction::lockRows() const noexcept { return db_.pool().engine().lockRows(); }

ExclusiveJob::ExclusiveJob(Database& db, std::int64_t key) : db_(db), lease_(db), key_(key) {
    const char* take = db_.pool().engine().tryJobLock();
    if (!take) {
        held_ = true;
        return;
    }
    int got = 0;
    db_.run([&](soci::session& s) { s << take, soci::use(key_, "key"), soci::into(got); });
    held_ = got != 0;
}

ExclusiveJob::~ExclusiveJob() {
    const char* give = db_.pool().engine().jobUnlock();
    if (!held_ || !give) return;
    try {
        int gone = 0;
        db_.run([&](soci::session& s) { s << give, soci::use(key_, "key"), soci::into(gone); });
    } catch (const DatabaseError&) {
        db_.held_->discard();  // the lock goes with the connection
    }
}

void Database::createIfMissing(const std::string& address) { detail::makeEngine(address)->createSchema(); }

}  // namespace store
