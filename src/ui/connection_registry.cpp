#include "ui/connection_registry.hpp"

#include <vector>

namespace ui {

bool ConnectionRegistry::admit(const std::shared_ptr<RegisteredConnection>& c) {
    std::shared_ptr<RegisteredConnection> victim;
    {
        std::lock_guard lock(mutex_);
        while (open_.size() >= cap_ && !victim) {
            if (idle_.empty()) return false;
            auto it = open_.find(idle_.front());
            victim = it->second.connection.lock();  // null when it is being destroyed right now
            drop(it);
        }
        enter(c, true);
    }
    if (victim) victim->shed();
    return true;
}

void ConnectionRegistry::replace(const RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(gone); it != open_.end()) drop(it);
    enter(c, false);
}

void ConnectionRegistry::enter(const std::shared_ptr<RegisteredConnection>& c, bool request) {
    // A new HTTP connection waits for its first request, so it is idle from the start: in a burst
    // of arrivals, those whose threads have not run them yet can still be let go for the next.
    auto& order = request ? idle_ : busy_;
    open_.emplace(c.get(), Slot{c, order.insert(order.end(), c.get()), request, request});
}

void ConnectionRegistry::drop(std::unordered_map<const RegisteredConnection*, Slot>::iterator it) {
    (it->second.idle ? idle_ : busy_).erase(it->second.place);
    open_.erase(it);
}

void ConnectionRegistry::idle(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end() || it->second.idle) return;
    idle_.splice(idle_.end(), busy_, it->second.place);
    it->second.idle = true;
}

void ConnectionRegistry::busy(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end() || !it->second.idle) return;
    busy_.splice(busy_.end(), idle_, it->second.place);
    it->second.idle = false;
}

void ConnectionRegistry::leave(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(c); it != open_.end()) drop(it);
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ConnectionRegistry::shedRequests() {
    std::vector<std::shared_ptr<RegisteredConnection>> requests;  // shed outside the lock
    {
        std::lock_guard lock(mutex_);
        for (const auto& [_, slot] : open_)
            if (slot.request)
                if (auto c = slot.connection.lock()) requests.push_back(std::move(c));
    }
    for (const auto& c : requests) c->shed();
}

std::size_t ConnectionRegistry::requestCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [_, slot] : open_) n += slot.request ? 1 : 0;
    return n;
}

}  // namespace ui
