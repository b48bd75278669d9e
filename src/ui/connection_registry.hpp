#pragma once
// The open connections of the server, HTTP ones and event sockets alike, and which of them wait
// for their peer (between requests, between events), longest first. Shared by the server and
// its connections, so either may go first.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "ui/adaptive_mutex.hpp"

namespace ui {

// What the registry asks of a connection: to close once it has no answer on its way.
class RegisteredConnection {
public:
    virtual ~RegisteredConnection() = default;
    // Closes the connection if it waits for its peer; otherwise after the answer it is giving.
    virtual void shed() = 0;

private:
    friend class ConnectionRegistry;
    struct Entry {
        RegisteredConnection* connection;
        std::weak_ptr<RegisteredConnection> owner;
        std::chrono::steady_clock::time_point idleSince;
    };
    // The registry's bookkeeping, under the lock of the connection's shard: where the connection
    // stands, so that a move between idle and busy finds it without a lookup.
    std::list<Entry>::iterator place_;
    bool registered_ = false;
    bool idle_ = false;
    bool request_ = false;  // an HTTP connection, not an event socket
};

class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t cap) : cap_(cap) {}
    // Counts in a new HTTP connection. At the cap the connection idle longest is closed to make
    // room; false when none is idle (the new one is to be refused).
    bool admit(const std::shared_ptr<RegisteredConnection>& c);
    // Counts in a connection that takes the place of one that leaves (an upgraded one, an event
    // socket): never refused, as the count does not grow.
    void replace(RegisteredConnection* gone, const std::shared_ptr<RegisteredConnection>& c);
    // The connection waits for its peer (idle) or answers (busy); each is a move between two
    // lists of the connection's shard, with nothing allocated and nothing looked up, as an event
    // socket does it at every event.
    void idle(RegisteredConnection* c);
    void busy(RegisteredConnection* c);
    void leave(RegisteredConnection* c);
    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::size_t cap() const noexcept { return cap_; }
    // For a stop: every HTTP connection closes once the request in hand is answered (at once
    // when it waits for one); event sockets stay.
    void shedRequests();
    // The HTTP connections still open (transfers and requests in progress).
    std::size_t requestCount() const;

private:
    using Order = std::list<RegisteredConnection::Entry>;
    // The connections fall into shards by their address, each with its own lock: every I/O
    // thread moves its connections at each request and event, and one lock for all of them
    // made the threads wait on each other.
    struct Shard {
        mutable AdaptiveMutex mutex;
        Order idle;  // idle longest first
        Order busy;  // in no order
    };
    static constexpr unsigned kShardBits = 4;
    static constexpr std::size_t kShards = std::size_t(1) << kShardBits;
    Shard& shardOf(const RegisteredConnection* c) noexcept;
    void enter(const std::shared_ptr<RegisteredConnection>& c, bool request);
    // Under the shard's lock: the connection leaves its list.
    void drop(Shard& shard, RegisteredConnection& c);
    // Takes the connection idle longest of all shards out of the count; false when none is idle.
    // The owner is null when that connection is being destroyed right now.
    bool takeIdlest(std::shared_ptr<RegisteredConnection>& owner);
    // Counts a new connection in when below the cap.
    bool claimPlace();

    const std::size_t cap_;
    std::atomic<std::size_t> count_{0};
    std::array<Shard, kShards> shards_;
};

}  // namespace ui
