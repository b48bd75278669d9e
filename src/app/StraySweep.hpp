#pragma once
// The sweep of strays: stored files that no row names (a server killed between a file and its
// row, a removal that failed after its row's delete) and what unfinished writes left behind (a
// server killed mid-upload). It goes through the FileStore interface, so it sweeps a bucket as
// it sweeps a folder, and runs on one server of a database at a time.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "store/database.hpp"
#include "store/files.hpp"

class StraySweep {
public:
    struct Settings {
        // A stored file younger than this is left alone: an upload on another server may be
        // between its file and its row.
        std::chrono::seconds grace{3600};
        // Temporary files untouched this long belong to no write in progress.
        std::chrono::seconds unfinishedAge{24 * 3600};
    };
    struct Swept {
        int stored = 0;      // stored files no row named
        int unfinished = 0;  // temporary files of unfinished writes
    };

    // The job's key among the database's advisory locks.
    static constexpr std::int64_t kJob = 0x6e64737765657001;

    StraySweep(std::shared_ptr<store::ConnectionPool> pool, store::FileStore& files, Settings settings);

    // One round at the time now: removes the stored files older than the grace that no row
    // names, and the unfinished writes untouched since unfinishedBefore (by default now less
    // unfinishedAge). Each removal and the counts are logged. Nothing when another server of
    // the database is sweeping. Throws store::DatabaseError or store::FileError when the
    // rows or the store cannot be read; what went before that stays gone.
    std::optional<Swept> round(store::Clock::time_point now,
                               std::optional<store::Clock::time_point> unfinishedBefore = std::nullopt);

private:
    int sweepStored(store::Clock::time_point olderThan);

    store::Database db_;
    store::FileStore& files_;
    const Settings settings_;
};

// Runs a round of the sweep every interval on a thread of its own (a failed round is logged and
// the next one tried), until destroyed.
class PeriodicSweep {
public:
    PeriodicSweep(StraySweep& sweep, std::chrono::milliseconds interval);
    ~PeriodicSweep();
    PeriodicSweep(const PeriodicSweep&) = delete;
    PeriodicSweep& operator=(const PeriodicSweep&) = delete;

private:
    void run(std::stop_token stop);

    StraySweep& sweep_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it starts once the rest is made, and is joined first
};
