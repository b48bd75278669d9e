/*
 * Removes stored files that no row names and the leftovers of unfinished writes, one round at a
 * time. A round first takes the database-wide job, then clears unfinished writes, then compares
 * the store's listing with the rows. PeriodicSweep repeats such rounds on its own thread and keeps
 * going after a failed one, until its destructor asks it to stop.
 */
#include "app/StraySweep.hpp"

#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/tables.hpp"

namespace {
void log(const std::string& line) { std::cerr << "netdisk-server: " << line << std::endl; }
}  // namespace

StraySweep::StraySweep(std::shared_ptr<store::ConnectionPool> pool, store::FileStore& files, Settings settings)
    : db_(std::move(pool)), files_(files), settings_(settings) {}

std::optional<StraySweep::Swept> StraySweep::round(store::Clock::time_point now,
                                                   std::optional<store::Clock::time_point> unfinishedBefore) {
    // The job is a local held to the end of the round, so both sweeps below run under it.
    store::ExclusiveJob job(db_, kJob);
    if (!job.held()) return std::nullopt;
    Swept swept;
    swept.unfinished = files_.sweepUnfinished(unfinishedBefore.value_or(now - settings_.unfinishedAge));
    // With the default grace of 3600 s, a round at 12:00 considers only files last modified before
    // 11:00.
    swept.stored = sweepStored(now - settings_.grace);
    if (swept.stored > 0 || swept.unfinished > 0)
        log("swept " + std::to_string(swept.stored) + " stored files no row names and " +
            std::to_string(swept.unfinished) + " temporary files of unfinished writes from " + files_.shownName());
    return swept;
}

int StraySweep::sweepStored(store::Clock::time_point olderThan) {
    // The store is listed before the rows are read: a file old enough to be swept had its row
    // written (if ever) before this listing, so the rows read next know it.
    std::vector<std::pair<std::string, std::string>> old;
    // The callback only collects keys; removal waits until the listing is over and the rows are
    // known. If reading the rows throws, no stored file has been removed yet.
    files_.list([&](const store::StoredEntry& e) {
        if (e.modified < olderThan) old.emplace_back(e.type, e.resName);
    });
    if (old.empty()) return 0;
    const auto named = store::storedKeys(db_);
    const std::set<std::pair<std::string, std::string>> used(named.begin(), named.end());
    int removed = 0;
    for (const auto& key : old) {
        if (used.count(key)) continue;
        if (files_.remove(key.first, key.second)) {
            log("swept " + key.first + "/" + key.second + ": no row names it");
            ++removed;
        }
    }
    return removed;
}

PeriodicSweep::PeriodicSweep(StraySweep& sweep, std::chrono::milliseconds interval)
    : sweep_(sweep), interval_(interval), thread_([this](std::stop_token stop) { run(stop); }) {}

PeriodicSweep::~PeriodicSweep() {
    thread_.request_stop();
    wake_.notify_all();
}

void PeriodicSweep::run(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The predicate is constantly false, so a stray wake-up does not cut the interval
            // short, and the stop request is what ends the loop. The first round comes one full
            // interval after the start.
            if (wake_.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) return;
        }
        try {
            sweep_.round(store::Clock::now());
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole process, so it stops
            // here.
            log(std::string("the sweep of stored files no row names failed: ") + e.what());
        }
    }
}
