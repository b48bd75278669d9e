#include "ui/connection_registry.hpp"

#include <vector>

namespace ui {

bool ConnectionRegistry::admit(const std::shared_ptr<RegisteredConnection>& c) {
    std::shared_ptr<RegisteredConnection> victim;
    {
        std::lock_guard lock(mutex_);
        while (open_.size() >= cap_ && !victim) {
            if (idle_.empty()) return false;
            const RegisteredConnection* oldest = idle_.front();
            idle_.pop_front();
            auto it = open_.find(oldest);
            victim = it->second.connection.lock();  // null when it is being destroyed right now
            open_.erase(it);
        }
        open_.emplace(c.get(), Slot{c, idle_.end(), true});
    }
    if (victim) victim->shed();
    return true;
}

void ConnectionRegistry::replace(const RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(gone); it != open_.end()) {
        if (it->second.idle != idle_.end()) idle_.erase(it->second.idle);
        open_.erase(it);
    }
    open_.emplace(c.get(), Slot{c, idle_.end(), false});
}

void ConnectionRegistry::idle(const std::shared_ptr<RegisteredConnection>& c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c.get());
    if (it == open_.end() || it->second.idle != idle_.end()) return;
    it->second.idle = idle_.insert(idle_.end(), c.get());
}

void ConnectionRegistry::busy(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end() || it->second.idle == idle_.end()) return;
    idle_.erase(it->second.idle);
    it->second.idle = idle_.end();
}

void ConnectionRegistry::leave(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end()) return;
    if (it->second.idle != idle_.end()) idle_.erase(it->second.idle);
    open_.erase(it);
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
