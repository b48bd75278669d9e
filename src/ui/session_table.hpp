#pragma once
// The sessions alive and what bounds them: a cap on all sessions, a cap per client address on
// those not signed in, and how long each kind lives without an event. At a cap the session idle
// longest that is not signed in is ended to make room; only when none can be ended is a new one
// refused. Several threads use it at once; it locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/adaptive_mutex.hpp"

namespace ui {

class Session;

// No new session now: too many are open and none can be ended, or the server is shutting down.
struct ServerBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SessionLimits {
    std::size_t maxSessions = 0;
    // Sessions not signed in from one client address.
    std::size_t maxPerAddress = 200;
    // How long a session lives after its last event: signed in; not signed in once it has sent
    // an event; never having sent one (a browser sends its first at once, a page fetched by
    // something else never does). Each at most the first.
    std::chrono::milliseconds signedInTimeout{60000000};
    std::chrono::milliseconds idleTimeout{600000};
    std::chrono::milliseconds unspokenTimeout{120000};
    // How long an ended session stays to answer with its end page.
    std::chrono::milliseconds terminateGrace{2000};
};

// A session's place in the table.
struct SessionTableEntry {
    using Clock = std::chrono::steady_clock;
    using Order = std::list<std::string>;  // ids of sessions, idle longest first
    std::shared_ptr<Session> session;
    std::string address;
    Clock::time_point lastUse;
    std::optional<Clock::time_point> endedAt;
    bool spoken = false;
    bool signedIn = false;
    Order* kind = nullptr;  // the order of the sessions of its kind (signed in, spoken, unspoken)
    Order::iterator inKind;
    Order* home = nullptr;  // its address's order, while not signed in
    Order::iterator inAddress;
};

class SessionTable {
public:
    using Clock = std::chrono::steady_clock;
    // Told of each session that leaves the table, with why ("timed out", "ended", ...).
    using Leaving = std::function<void(const Session&, const char* why)>;
    // Told of the sessions that left at once, after the table's lock is let go.
    using Gone = std::function<void(const std::vector<std::shared_ptr<Session>>&)>;

    SessionTable(SessionLimits limits, Leaving leaving, Gone gone = {});
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    const SessionLimits& limits() const noexcept { return limits_; }

    // A place held for a session being built from an address; given back when dropped unfilled.
    class Place {
    public:
        Place(Place&& other) noexcept : table_(other.table_), address_(std::move(other.address_)) { other.table_ = nullptr; }
        Place& operator=(Place&&) = delete;
        ~Place();
        const std::string& address() const noexcept { return address_; }

    private:
        friend class SessionTable;
        Place(SessionTable& table, std::string address) : table_(&table), address_(std::move(address)) {}
        SessionTable* table_;
        std::string address_;
    };
    // Makes room for a new session from the address, ending others where a cap is reached.
    // Throws ServerBusy when none can be ended, or after shutDown().
    Place reserve(const std::string& address);
    // The built session takes its place.
    void add(Place place, std::shared_ptr<Session> session);

    // The session of that id, touched (it has sent an event); nullptr when unknown, expired,
    // ended past its grace, or the server is shutting down.
    std::shared_ptr<Session> find(const std::string& id);
    // The same for a session in hand (the one an event socket serves): whether it is still live,
    // touched if so.
    bool touch(Session& s);
    // Whether a session with that browser key is in the table.
    bool knowsBrowser(const std::string& key) const;
    void setSignedIn(const Session& s, bool signedIn);
    void noteTerminated(const Session& s);

    // Drops sessions idle past their timeout and ended ones past their grace; returns how many.
    std::size_t reap(Clock::time_point now = Clock::now());
    std::size_t size() const;
    // From now on nothing starts and nothing is found.
    void shutDown();
    // Drops every session now.
    void clear();

private:
    using Order = SessionTableEntry::Order;
    using Entry = SessionTableEntry;
    struct Address {
        Order idle;
        std::size_t starting = 0;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    bool expired(const Entry& e, Clock::time_point now) const;
    // Under the lock: whether the entry is live, touched if so.
    bool touchEntry(Entry& e);
    // Under the lock: the entry leaves the table; its session is returned to be let go of outside it.
    // The sessions dropped by one call, handed to the Gone hook once the lock is let go (it is
    // declared before the lock, so it outlives it) and then let go of.
    struct Leavers {
        const Gone& gone;
        std::vector<std::shared_ptr<Session>> sessions;
        ~Leavers() {
            if (!sessions.empty() && gone) gone(sessions);
        }
    };
    std::shared_ptr<Session> drop(Entries::iterator it, const char* why);
    // The entry joins its orders as the one idle least, or leaves them.
    void joinOrders(Entry& e);
    void leaveOrders(Entry& e);
    // Under the lock: ends the session idle longest of the order to make room; false when empty.
    bool endIdlest(Order& order, Leavers& gone);
    // The order of the not signed-in session idle longest: spoken or unspoken.
    Order& idlestOrder();
    // Drops the sessions at the front of an order of one timeout while they have expired.
    void reapOrder(Order& order, Clock::time_point now, Leavers& gone);
    void release(const std::string& address);

    const SessionLimits limits_;
    const Leaving leaving_;
    const Gone gone_;
    mutable AdaptiveMutex mutex_;
    Entries entries_;
    // Each kind of session in the order of its last event, so that those past their timeout are
    // found at the fronts, however many sessions there are.
    Order signedIn_, spoken_, unspoken_;
    // Ended sessions in the order they ended (ids that have left the table since are skipped).
    std::deque<std::string> ended_;
    std::unordered_map<std::string, Address> addresses_;
    // The browser keys of the sessions in the table, each with how many sessions have it.
    std::unordered_map<std::string, std::size_t> browserKeys_;
    std::size_t starting_ = 0;  // sessions being built, counted against the caps
    bool shuttingDown_ = false;
};

}  // namespace ui
