#pragma once
// The connections to the database: a SQLite file (opened without ever creating it) or a
// PostgreSQL server (a postgresql:// URI). A server shares one pool of a few connections among
// all its sessions; each statement borrows one and gives it back, so an idle session holds no
// connection. A connection that went bad is closed and opened anew on the next use: for SQLite a
// file replaced or removed under the pool (noticed before each statement) or a read-only, I/O or
// corruption error; for PostgreSQL a link the server closed (a restart) or that broke.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>


namespace soci { class session; }

namespace store {

// A database failure; what() is the engine's message, shown to the user as is (an address in it
// has its password masked).
class DatabaseError : public std::runtime_error {
public:
    enum class Kind {
        Other,
        Duplicate,    // a unique index refused the row (a name taken meanwhile)
        Unavailable,  // the database cannot be reached, or the connection to it broke
    };
    explicit DatabaseError(const std::string& what, Kind kind = Kind::Other) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace detail {
class Connection;
class Engine;
}  // namespace detail

// Thread-safe. At most size() connections are open at once; a borrower past that waits until one
// comes back.
class ConnectionPool {
public:
    // address: a SQLite file path or a postgresql:// URI; throws std::invalid_argument when it is
    // malformed. Nothing is opened yet.
    ConnectionPool(std::string address, std::size_t size);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const std::string& address() const noexcept { return address_; }
    // The address as it may be shown: its password masked.
    std::string shownAddress() const;
    const detail::Engine& engine() const noexcept { return *engine_; }
    std::size_t size() const noexcept { return size_; }
    // Connections open now, idle or lent.
    std::size_t openCount() const;

    // One lent connection; given back when it goes out of scope (closed instead when it failed
    // in a way that makes it unusable).
    class Borrowed {
    public:
        Borrowed(Borrowed&&) noexcept;
        Borrowed& operator=(Borrowed&&) = delete;
        ~Borrowed();
        soci::session& sql();
        // Runs the work on this connection: SOCI failures become DatabaseError, a connection
        // fault marks the connection for closing, and a SQLite write that did not reach the file
        // at the path is reported as a failure.
        void statement(const std::function<void(soci::session&)>& work);
        // Throws DatabaseError (and marks the connection) when the connection is unfit: the
        // file at the path is not the one it has open, or the server closed it.
        void checkCurrent();
        // Closes the connection instead of giving it back.
        void discard() noexcept;

    private:
        friend class ConnectionPool;
        Borrowed(ConnectionPool& pool, std::unique_ptr<detail::Connection> c);
        ConnectionPool* pool_;
        std::unique_ptr<detail::Connection> c_;
    };

    // A fit connection (an idle one, or one opened now); throws DatabaseError when none can be
    // opened: a missing file, an unreachable server. Waits for a free connection when all are lent.
    Borrowed borrow();

private:
    void giveBack(std::unique_ptr<detail::Connection> c) noexcept;
    std::unique_ptr<detail::Connection> takeIdle(std::unique_lock<std::mutex>& lock);
    bool staleLent() const;

    const std::string address_;
    const std::unique_ptr<detail::Engine> engine_;
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<detail::Connection>> idle_;
    std::vector<detail::Connection*> lent_;
};

// A handle to a pool, used by one thread at a time (a session's, or under a lock). Statements
// borrow a connection each; a Lease (or a Transaction) makes every statement of the handle in
// its scope use one connection.
class Database {
public:
    // A handle with a pool of one connection of its own to the address (a file or a URI).
    explicit Database(std::string address);
    explicit Database(std::shared_ptr<ConnectionPool> pool);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Makes sure a connection can be had; throws DatabaseError when the file is missing or
    // unreadable, or the server cannot be reached.
    void open();
    // The same, swallowing the error: the session starts anyway and each statement tries again.
    void tryOpen() noexcept;
    // The pool has a connection open.
    bool isOpen() const noexcept;
    const std::string& address() const noexcept { return pool_->address(); }
    ConnectionPool& pool() const noexcept { return *pool_; }

    class Lease {
    public:
        explicit Lease(Database& db);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // The held connection itself, for statements outside the store's functions.
        soci::session& sql();

    private:
        Database& db_;
    };
    // Holds one connection for this handle until the lease ends; leases nest.
    Lease lease() { return Lease(*this); }

    // Runs f(soci::session&) on the handle's connection (the lease's, or one borrowed for it),
    // with the pool's checks; SOCI failures come out as DatabaseError.
    template <class F>
    auto run(F&& f) {
        using R = std::invoke_result_t<F&, soci::session&>;
        if constexpr (std::is_void_v<R>) {
            execute([&](soci::session& s) { f(s); });
        } else {
            std::optional<R> out;
            execute([&](soci::session& s) { out.emplace(f(s)); });
            return std::move(*out);
        }
    }

    // Installation step: creates the tables and their indexes where missing: for SQLite the
    // file too, for PostgreSQL in the database the URI names (which must exist).
    static void createIfMissing(const std::string& address);

private:
    friend class Transaction;
    friend class ExclusiveJob;
    void execute(const std::function<void(soci::session&)>& work);

    std::shared_ptr<ConnectionPool> pool_;
    std::optional<ConnectionPool::Borrowed> held_;
    int holds_ = 0;
};

// A write transaction (SQLite: BEGIN IMMEDIATE) on a connection the handle keeps for the
// transaction's scope: every statement of the handle in between is part of it. Rolled back
// unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Throws DatabaseError when the commit fails or did not reach the file at the path.
    void commit();
    // Appended to a SELECT of the transaction: its rows stay locked until the end (PostgreSQL's
    // FOR UPDATE; SQLite's write transaction already keeps other writers out).
    const char* lockRows() const noexcept;

private:
    Database& db_;
    Database::Lease lease_;
    bool done_ = false;
};

// A job that one server of the database does at a time (the sweep of stored files no row
// names): on PostgreSQL a session advisory lock taken without waiting on a connection the
// handle keeps for the scope, given back at its end (or with the connection, should it break);
// on SQLite, which one server uses alone, always had.
class ExclusiveJob {
public:
    ExclusiveJob(Database& db, std::int64_t key);
    ~ExclusiveJob();
    ExclusiveJob(const ExclusiveJob&) = delete;
    ExclusiveJob& operator=(const ExclusiveJob&) = delete;
    // This server holds the job; false when another one does.
    bool held() const noexcept { return held_; }

private:
    Database& db_;
    Database::Lease lease_;
    const long long key_;
    bool held_ = false;
};

}  // namespace store
