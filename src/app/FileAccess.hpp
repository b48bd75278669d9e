#pragma once
// Who may fetch a stored file: anyone when its row is shared, otherwise only a browser that has
// a session signed in as the row's owner. Stored names are upload times and easy to guess, so
// the files folder asks here before it hands a file out.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "store/database.hpp"

class FileAccess {
public:
    explicit FileAccess(std::string databasePath);

    // A session of that browser signed in or out as the user.
    void signedIn(const std::string& browserKey, const std::string& user);
    void signedOut(const std::string& browserKey, const std::string& user);

    // relative is the path below the files folder: "<type>/<stored name>".
    bool allows(const std::string& relative, const std::string& browserKey);

private:
    std::mutex mutex_;
    std::map<std::string, std::multiset<std::string>> users_;  // by browser key
    // A pool of one connection of its own, used under the mutex: asked from the I/O threads, it
    // never waits for the sessions' connections. Like theirs, it follows a replaced file.
    store::Database db_;
};
