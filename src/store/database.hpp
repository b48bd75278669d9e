#pragma once
// The session's connection to the database file: opened without ever creating the file,
// with WAL and a busy timeout so that concurrent sessions wait for each other.
#include <memory>
#include <stdexcept>
#include <string>

namespace soci { class session; }

namespace store {

// A database failure; what() is the engine's message, shown to the user as is.
struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Database {
public:
    explicit Database(std::string path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the connection; throws DatabaseError when the file is missing or unreadable.
    void open();
    // Opens unless open; swallows any error (the session starts anyway).
    void tryOpen() noexcept;
    bool isOpen() const noexcept;
    // The open connection, reopening it first when needed; throws DatabaseError while that fails.
    soci::session& sql();
    const std::string& path() const noexcept { return path_; }

    // Installation step: creates the file with both tables and their indexes when missing.
    static void createIfMissing(const std::string& path);

private:
    std::string path_;
    std::unique_ptr<soci::session> sql_;
};

}  // namespace store
