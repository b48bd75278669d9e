#include "app/FileAccess.hpp"

#include "store/tables.hpp"

FileAccess::FileAccess(std::string databasePath) : db_(std::move(databasePath)) {}

void FileAccess::signedIn(const std::string& browserKey, const std::string& user) {
    std::lock_guard lock(mutex_);
    users_[browserKey].insert(user);
}

void FileAccess::signedOut(const std::string& browserKey, const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = users_.find(browserKey);
    if (it == users_.end()) return;
    if (auto u = it->second.find(user); u != it->second.end()) it->second.erase(u);
    if (it->second.empty()) users_.erase(it);
}

bool FileAccess::allows(const std::string& relative, const std::string& browserKey) {
    const auto slash = relative.find('/');
    if (slash == std::string::npos || relative.find('/', slash + 1) != std::string::npos) return false;
    std::lock_guard lock(mutex_);
    std::vector<store::FileRow> rows;
    try {
        rows = store::findStoredFile(db_, relative.substr(0, slash), relative.substr(slash + 1));
    } catch (const store::DatabaseError&) {
        return false;  // without the database nobody can be told apart: the file stays private
    }
    auto users = users_.find(browserKey);
    for (const auto& row : rows) {
        if (row.isShare) return true;
        if (!browserKey.empty() && users != users_.end() && users->second.count(row.owner)) return true;
    }
    return false;
}
