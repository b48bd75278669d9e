#include "ui/connection_registry.hpp"

namespace ui {

bool ConnectionRegistry::admit(const std::shared_ptr<RegisteredConnection>& c) {
    std::shared_ptr<RegisteredConnection> victim;
    {
        std::lock_guard lock(mutex_);
        while (open_.size() >= cap_ && !victim) {
            if (idle_.empty()) return false;
            auto oldest = idle_.begin();
            victim = oldest->second.lock();  // null when it is being destroyed right now
            open_.erase(oldest->first);
            idle_.erase(oldest);
        }
        open_.emplace(c.get(), idle_.end());
    }
    if (victim) victim->shed();
    return true;
}

void ConnectionRegistry::replace(const RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(gone); it != open_.end()) {
        if (it->second != idle_.end()) idle_.erase(it->second);
        open_.erase(it);
    }
    open_.emplace(c.get(), idle_.end());
}

void ConnectionRegistry::idle(const std::shared_ptr<RegisteredConnection>& c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c.get());
    if (it == open_.end() || it->second != idle_.end()) return;
    it->second = idle_.insert(idle_.end(), {c.get(), c});
}

void ConnectionRegistry::busy(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end() || it->second == idle_.end()) return;
    idle_.erase(it->second);
    it->second = idle_.end();
}

void ConnectionRegistry::leave(const RegisteredConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end()) return;
    if (it->second != idle_.end()) idle_.erase(it->second);
    open_.erase(it);
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace ui
