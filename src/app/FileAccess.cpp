/*
 * Decides whether a browser may fetch a stored file by matching the file's rows against the users
 * signed in on that browser. A decision takes the rows from the cache or, on a miss, from the
 * database, then checks sign-ins afresh, so signing in or out takes effect without touching the
 * cache. Users and cached rows have separate locks, and neither is held during the query. A
 * generation counter keeps rows read before a write from being cached after it.
 */
#include "app/FileAccess.hpp"

#include <algorithm>

#include "store/tables.hpp"

FileAccess::FileAccess(std::shared_ptr<store::ConnectionPool> pool, Now now)
    : pool_(std::move(pool)), now_(std::move(now)) {}

void FileAccess::signedIn(const std::string& browserKey, const std::string& user) {
    std::unique_lock lock(usersMutex_);
    // The multiset holds one entry per sign-in: a user signed in twice from one browser stays
    // signed in after one signs out.
    users_[browserKey].insert(user);
}

void FileAccess::signedOut(const std::string& browserKey, const std::string& user) {
    std::unique_lock lock(usersMutex_);
    auto it = users_.find(browserKey);
    if (it == users_.end()) return;
    // Erasing by iterator removes a single entry; erasing by value would remove the user's other
    // sign-ins too.
    if (auto u = it->second.find(user); u != it->second.end()) it->second.erase(u);
    if (it->second.empty()) users_.erase(it);
}

bool FileAccess::signedInAs(const std::string& browserKey, const std::string& owner) const {
    if (browserKey.empty()) return false;
    std::shared_lock lock(usersMutex_);
    auto users = users_.find(browserKey);
    return users != users_.end() && users->second.count(owner) > 0;
}

FileAccess::Decision FileAccess::decideBy(const Grant& grant, const std::string& browserKey) const {
    for (const auto& row : grant.rows)
        if (row.shared || signedInAs(browserKey, row.owner)) return {true, row.title};
    // A grant with no rows also ends here, so a name without a row is refused, and that answer is
    // cached like any other.
    return {};
}

std::optional<FileAccess::Grant> FileAccess::cached(const std::string& relative, Clock::time_point now) const {
    std::shared_lock lock(cacheMutex_);
    auto it = cache_.find(relative);
    if (it == cache_.end() || now - it->second.readAt >= kEntryLife) return std::nullopt;
    return it->second;
}

void FileAccess::remember(const std::string& relative, Grant grant, std::uint64_t generation) {
    std::unique_lock lock(cacheMutex_);
    if (generation != generation_) return;
    // Replacing an entry already present does not grow the map, so it needs no eviction.
    if (cache_.size() >= kMaxEntries && !cache_.count(relative)) {
        // The stale go first; when none is, the one read longest ago.
        std::erase_if(cache_, [&](const auto& e) { return grant.readAt - e.second.readAt >= kEntryLife; });
        if (cache_.size() >= kMaxEntries) {
            auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                           [](const auto& a, const auto& b) { return a.second.readAt < b.second.readAt; });
            cache_.erase(oldest);
        }
    }
    cache_.insert_or_assign(relative, std::move(grant));
}

void FileAccess::forget(const std::string& type, const std::string& resName) {
    std::unique_lock lock(cacheMutex_);
    // Counted even when the file is not cached, because a read of it may be under way. The counter
    // is shared by all files, so a forget of one also keeps reads of others from being remembered.
    ++generation_;
    cache_.erase(type + "/" + resName);
}

std::size_t FileAccess::cachedCount() const {
    std::shared_lock lock(cacheMutex_);
    return cache_.size();
}

namespace {
// Where the type ends in "<type>/<stored name>"; npos when the path is not of that form.
std::size_t typeEnd(const std::string& relative) {
    const auto slash = relative.find('/');
    return slash == std::string::npos || relative.find('/', slash + 1) != std::string::npos ? std::string::npos : slash;
}
}  // namespace

std::optional<FileAccess::Decision> FileAccess::decideFromMemory(const std::string& relative,
                                                                  const std::string& browserKey) const {
    // A malformed path gets a definite refusal, whereas nullopt tells the caller that the rows
    // must be read.
    if (typeEnd(relative) == std::string::npos) return Decision{};
    const std::optional<Grant> grant = cached(relative, now_());
    if (!grant) return std::nullopt;
    return decideBy(*grant, browserKey);
}

FileAccess::Decision FileAccess::decide(const std::string& relative, const std::string& browserKey) {
    const auto slash = typeEnd(relative);
    if (slash == std::string::npos) return {};
    const auto now = now_();
    std::optional<Grant> grant = cached(relative, now);
    if (!grant) {
        std::uint64_t generation = 0;
        {
            // Must be taken before the query. If it is 7 here and a forget makes it 8 during the
            // read, remember() drops the rows, though this one call still answers from them.
            std::shared_lock lock(cacheMutex_);
            generation = generation_;
        }
        Grant read;
        // The time from before the query, so a slow read shortens the entry's life rather than
        // stretching it.
        read.readAt = now;
        try {
            store::Database db(pool_);
            for (const auto& row : store::findStoredFile(db, relative.substr(0, slash), relative.substr(slash + 1)))
                read.rows.push_back({row.owner, row.isShare, row.titleName});
        } catch (const store::DatabaseError&) {
            // Returning before remember() leaves the failure uncached, so the next fetch tries the
            // database again.
            return {};  // without the database nobody can be told apart: the file stays private
        }
        remember(relative, read, generation);
        grant = std::move(read);
    }
    return decideBy(*grant, browserKey);
}
