#pragma once
// Who may fetch a stored file: anyone when its row is shared, otherwise only a browser that has
// a session signed in as the row's owner. Stored names are upload times and easy to guess, so
// the files folder asks here before it hands a file out.
//
// Thread-safe: fetches ask from any thread at once. The users signed in per browser are held in
// memory; what the rows of a stored file say (owners, shared or not) is cached for a moment,
// read through the server's connection pool on a miss with no lock held, and forgotten at once
// when this process writes those rows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/database.hpp"

class FileAccess {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Other servers on the same database change rows without telling this one: what the cache
    // knows of a file is trusted this long, so a share withdrawn elsewhere takes effect within it.
    static constexpr std::chrono::milliseconds kEntryLife{1500};
    // Files known at most; past it the stalest go (a crawl of guessed names cannot grow it).
    static constexpr std::size_t kMaxEntries = 4096;

    explicit FileAccess(std::shared_ptr<store::ConnectionPool> pool, Now now = Clock::now);

    // A session of that browser signed in or out as the user.
    void signedIn(const std::string& browserKey, const std::string& user);
    void signedOut(const std::string& browserKey, const std::string& user);

    // What a fetch of a stored file is granted: whether it goes, and then the title of the row
    // that lets it go (the name a download is saved under).
    struct Decision {
        bool allowed = false;
        std::string title;
    };
    // relative is the path below the files folder: "<type>/<stored name>".
    Decision decide(const std::string& relative, const std::string& browserKey);
    // The same answer when it is known without the database (a fresh cache entry, or a path that
    // names no stored file); nothing when the rows must be read, which decide() does.
    std::optional<Decision> decideFromMemory(const std::string& relative, const std::string& browserKey) const;
    bool allows(const std::string& relative, const std::string& browserKey) { return decide(relative, browserKey).allowed; }
    std::optional<bool> allowsFromMemory(const std::string& relative, const std::string& browserKey) const {
        auto d = decideFromMemory(relative, browserKey);
        return d ? std::optional<bool>(d->allowed) : std::nullopt;
    }

    // The rows of files/<type>/<resName> were written (or a write was tried): the next fetch
    // reads them anew.
    void forget(const std::string& type, const std::string& resName);
    // Forgets the file when it goes out of scope, however the write in between ended.
    class Writing {
    public:
        Writing(FileAccess& access, std::string type, std::string resName)
            : access_(access), type_(std::move(type)), resName_(std::move(resName)) {}
        ~Writing() { access_.forget(type_, resName_); }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        FileAccess& access_;
        std::string type_, resName_;
    };

    // Files the cache holds now.
    std::size_t cachedCount() const;

private:
    // What the rows of one stored file grant.
    struct Grant {
        struct Row {
            std::string owner;
            bool shared = false;
            std::string title;
        };
        std::vector<Row> rows;
        Clock::time_point readAt;
    };
    bool signedInAs(const std::string& browserKey, const std::string& owner) const;
    // The first row of the grant that lets this browser have the file.
    Decision decideBy(const Grant& grant, const std::string& browserKey) const;
    // The cached grant when fresh; nothing when it must be read.
    std::optional<Grant> cached(const std::string& relative, Clock::time_point now) const;
    void remember(const std::string& relative, Grant grant, std::uint64_t generation);

    const std::shared_ptr<store::ConnectionPool> pool_;
    const Now now_;

    mutable std::shared_mutex usersMutex_;
    std::map<std::string, std::multiset<std::string>> users_;  // by browser key

    mutable std::shared_mutex cacheMutex_;
    std::unordered_map<std::string, Grant> cache_;  // by "<type>/<stored name>"
    // Counts forgets: a read that began before one is not remembered, since it may predate a write.
    std::uint64_t generation_ = 0;
};
