#pragma once
// The open connections of the server, HTTP ones and event sockets alike, and which of them wait
// for their peer (between requests, between events), longest first. Shared by the server and
// its connections, so either may go first.
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ui {

// What the registry asks of a connection: to close once it has no answer on its way.
class RegisteredConnection {
public:
    virtual ~RegisteredConnection() = default;
    // Closes the connection if it waits for its peer; otherwise after the answer it is giving.
    virtual void shed() = 0;
};

class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t cap) : cap_(cap) {}
    // Counts in a new connection. At the cap the connection idle longest is closed to make room;
    // false when none is idle (the new one is to be refused).
    bool admit(const std::shared_ptr<RegisteredConnection>& c);
    // Counts in a connection that takes the place of one that leaves (an upgraded one): never
    // refused, as the count does not grow.
    void replace(const RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c);
    void idle(const std::shared_ptr<RegisteredConnection>& c);
    void busy(const RegisteredConnection* c);
    void leave(const RegisteredConnection* c);
    std::size_t size() const;
    std::size_t cap() const noexcept { return cap_; }

private:
    using IdleList = std::list<std::pair<const RegisteredConnection*, std::weak_ptr<RegisteredConnection>>>;
    mutable std::mutex mutex_;
    std::size_t cap_;
    IdleList idle_;
    std::unordered_map<const RegisteredConnection*, IdleList::iterator> open_;  // end() when busy
};

}  // namespace ui
