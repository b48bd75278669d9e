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
    // Counts in a new HTTP connection. At the cap the connection idle longest is closed to make
    // room; false when none is idle (the new one is to be refused).
    bool admit(const std::shared_ptr<RegisteredConnection>& c);
    // Counts in a connection that takes the place of one that leaves (an upgraded one, an event
    // socket): never refused, as the count does not grow.
    void replace(const RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c);
    // The connection waits for its peer (idle) or answers (busy); each is a move between two
    // lists, with nothing allocated, as an event socket does it at every event.
    void idle(const RegisteredConnection* c);
    void busy(const RegisteredConnection* c);
    void leave(const RegisteredConnection* c);
    std::size_t size() const;
    std::size_t cap() const noexcept { return cap_; }
    // For a stop: every HTTP connection closes once the request in hand is answered (at once
    // when it waits for one); event sockets stay.
    void shedRequests();
    // The HTTP connections still open (transfers and requests in progress).
    std::size_t requestCount() const;

private:
    using Order = std::list<const RegisteredConnection*>;
    struct Slot {
        std::weak_ptr<RegisteredConnection> connection;
        Order::iterator place;  // in idle_ or in busy_
        bool idle;
        bool request;           // an HTTP connection, not an event socket
    };
    void enter(const std::shared_ptr<RegisteredConnection>& c, bool request);
    void drop(std::unordered_map<const RegisteredConnection*, Slot>::iterator it);

    mutable std::mutex mutex_;
    std::size_t cap_;
    Order idle_;  // idle longest first
    Order busy_;  // in no order
    std::unordered_map<const RegisteredConnection*, Slot> open_;
};

}  // namespace ui
