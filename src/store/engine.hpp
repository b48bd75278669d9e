#pragma once
// Private to the store: what differs between the two database engines. A pool asks its engine
// for connections; the tables' statements are the same on both, and what is not (how a
// transaction begins, row locks, the schema's types, how an error is told apart) is here.
#include <functional>
#include <memory>
#include <string>

#include "store/database.hpp"

namespace soci { class session; }

namespace store::detail {

// One open connection of either engine.
class Connection {
public:
    explicit Connection(std::unique_ptr<soci::session> s);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    soci::session& sql() { return *sql_; }
    // Fit for the next statement: SQLite's file is still the one at the path; PostgreSQL's link
    // is up (a server that closed it, say on a restart, is noticed here without a round trip)
    // and outside any transaction when idle.
    virtual bool usable() = 0;
    // Why it is not: the message of the DatabaseError thrown instead of a statement.
    virtual const char* unusableMessage() const = 0;
    // Open on a SQLite file that has been replaced at the path: fresh connections wait for it
    // to go, since it shares the -wal and -shm names with them.
    virtual bool stale() const { return false; }
    // Runs the work; SOCI failures come out as DatabaseError of their kind, and a failure that
    // leaves the connection unfit marks it broken.
    virtual void run(const std::function<void(soci::session&)>& work) = 0;

    bool broken = false;

protected:
    std::unique_ptr<soci::session> sql_;
};

class Engine {
public:
    explicit Engine(std::string address) : address_(std::move(address)) {}
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& address() const noexcept { return address_; }
    // Throws DatabaseError (kind Unavailable) when the database cannot be reached; the message
    // shows the address with its password masked.
    virtual std::unique_ptr<Connection> connect() const = 0;
    // Installation: the tables and their indexes, created where missing; nothing else changes.
    virtual void createSchema() const = 0;
    // The statement that begins a transaction which writes.
    virtual const char* beginTransaction() const = 0;
    // Appended to a SELECT inside a transaction to keep other servers off its rows until the
    // end of it (SQLite's write transaction already keeps every other writer out).
    virtual const char* lockRows() const = 0;
    // The statements that take (answering true or false at once) and give back a lock that
    // one connection holds for a job only one server may do at a time; nullptr when the engine
    // has one server only (SQLite), so the job is always its own.
    virtual const char* tryJobLock() const = 0;
    virtual const char* jobUnlock() const = 0;

private:
    std::string address_;
};

// A SQLite file path or a postgresql:// URI; throws std::invalid_argument on a malformed one.
std::unique_ptr<Engine> makeEngine(const std::string& address);
std::unique_ptr<Engine> makeSqliteEngine(const std::string& path);
std::unique_ptr<Engine> makePostgresEngine(const std::string& uri);

}  // namespace store::detail
