#include "ui/connection_registry.hpp"

#include <vector>

namespace ui {

ConnectionRegistry::Shard& ConnectionRegistry::shardOf(const RegisteredConnection* c) noexcept {
    // Objects are aligned, so the low bits say nothing; a multiplicative hash spreads the rest.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c) >> 4);
    return shards_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

bool ConnectionRegistry::claimPlace() {
    auto n = count_.load(std::memory_order_relaxed);
    while (n < cap_)
        if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
}

bool ConnectionRegistry::admit(const std::shared_ptr<RegisteredConnection>& c) {
    std::shared_ptr<RegisteredConnection> victim;
    bool placed = claimPlace();
    // Each connection taken out makes room; another arrival may take it first, and then the
    // next idlest goes too.
    while (!placed) {
        std::shared_ptr<RegisteredConnection> next;
        if (!takeIdlest(next)) break;
        if (victim) victim->shed();
        victim = std::move(next);
        placed = claimPlace();
    }
    if (victim) victim->shed();
    if (placed) enter(c, true);
    return placed;
}

bool ConnectionRegistry::takeIdlest(std::shared_ptr<RegisteredConnection>& owner) {
    // The shard whose front turned idle first, the shards looked at one at a time.
    Shard* oldest = nullptr;
    std::chrono::steady_clock::time_point since;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        if (!shard.idle.empty() && (!oldest || shard.idle.front().idleSince < since)) {
            oldest = &shard;
            since = shard.idle.front().idleSince;
        }
    }
    if (!oldest) return false;
    std::unique_lock lock(oldest->mutex);
    if (oldest->idle.empty()) {
        // All of that shard went busy or left meanwhile: look again.
        lock.unlock();
        return takeIdlest(owner);
    }
    const auto& entry = oldest->idle.front();
    owner = entry.owner.lock();
    drop(*oldest, *entry.connection);
    return true;
}

void ConnectionRegistry::replace(RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c) {
    // The newcomer is counted before the one it replaces leaves, so the count never dips below
    // what is open and an arrival cannot slip into the gap.
    count_.fetch_add(1, std::memory_order_relaxed);
    enter(c, false);
    if (gone) leave(gone);
}

void ConnectionRegistry::enter(const std::shared_ptr<RegisteredConnection>& c, bool request) {
    // A new HTTP connection waits for its first request, so it is idle from the start: in a burst
    // of arrivals, those whose threads have not run them yet can still be let go for the next.
    Shard& shard = shardOf(c.get());
    std::lock_guard lock(shard.mutex);
    auto& order = request ? shard.idle : shard.busy;
    c->place_ = order.insert(order.end(), {c.get(), c, std::chrono::steady_clock::now()});
    c->registered_ = true;
    c->idle_ = request;
    c->request_ = request;
}

void ConnectionRegistry::drop(Shard& shard, RegisteredConnection& c) {
    (c.idle_ ? shard.idle : shard.busy).erase(c.place_);
    c.registered_ = false;
    count_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionRegistry::idle(RegisteredConnection* c) {
    Shard& shard = shardOf(c);
    std::lock_guard lock(shard.mutex);
    if (!c->registered_ || c->idle_) return;
    c->place_->idleSince = std::chrono::steady_clock::now();
    shard.idle.splice(shard.idle.end(), shard.busy, c->place_);
    c->idle_ = true;
}

void ConnectionRegistry::busy(RegisteredConnection* c) {
    Shard& shard = shardOf(c);
    std::lock_guard lock(shard.mutex);
    if (!c->registered_ || !c->idle_) return;
    shard.busy.splice(shard.busy.end(), shard.idle, c->place_);
    c->idle_ = false;
}

void ConnectionRegistry::leave(RegisteredConnection* c) {
    Shard& shard = shardOf(c);
    std::lock_guard lock(shard.mutex);
    if (c->registered_) drop(shard, *c);
}

void ConnectionRegistry::shedRequests() {
    std::vector<std::shared_ptr<RegisteredConnection>> requests;  // shed outside the locks
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const Order* order : {&shard.idle, &shard.busy})
            for (const auto& entry : *order)
                if (entry.connection->request_)
                    if (auto c = entry.owner.lock()) requests.push_back(std::move(c));
    }
    for (const auto& c : requests) c->shed();
}

std::size_t ConnectionRegistry::requestCount() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const Order* order : {&shard.idle, &shard.busy})
            for (const auto& entry : *order) n += entry.connection->request_ ? 1 : 0;
    }
    return n;
}

}  // namespace ui
