/*
 * Keeps the live sessions under one lock, in lists sorted by last event, so that making room and
 * reaping need look only at the fronts. reserve() counts a place while the session is built
 * outside the lock, and add() turns that place into an entry. find() and touch() move a session to
 * the back of its lists. Sessions taken out by drop() are collected in a Leavers and let go of
 * after the lock, since tearing one down runs the destructors of its forms and module.
 */
#include "ui/session_table.hpp"

#include <algorithm>

#include "ui/session.hpp"

namespace ui {

SessionTable::SessionTable(SessionLimits limits, Leaving leaving, Gone gone)
    : limits_(limits), leaving_(std::move(leaving)), gone_(std::move(gone)) {}

SessionTable::~SessionTable() { clear(); }

// table_ is null once the place was moved from or filled, so a place is given back at most once.
SessionTable::Place::~Place() {
    if (table_) table_->release(address_);
}

// Undoes the counting of reserve(). An address with nothing starting and nothing idle is erased,
// so the map does not keep old addresses.
void SessionTable::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    --starting_;
    auto it = addresses_.find(address);
    if (it != addresses_.end() && --it->second.starting == 0 && it->second.idle.empty()) addresses_.erase(it);
}

SessionTable::Place SessionTable::reserve(const std::string& address) {
    Leavers gone{gone_, {}};
    std::lock_guard lock(mutex_);
    if (shuttingDown_) throw ServerBusy("shutting down");
    // Places still being built count too: with a cap of 100, 98 entries and 2 starting, one
    // session is ended. A cap of 0 refuses every session.
    while (entries_.size() + starting_ >= limits_.maxSessions)
        if (!endIdlest(idlestOrder(), gone)) throw ServerBusy("every session is signed in");
    Address& mine = addresses_[address];
    while (mine.idle.size() + mine.starting >= limits_.maxPerAddress)
        if (!endIdlest(mine.idle, gone)) throw ServerBusy("the address's sessions are all starting");
    // Counted before the session exists, so that threads reserving at the same time cannot pass
    // the cap together.
    ++mine.starting;
    ++starting_;
    return Place(*this, address);
}

void SessionTable::add(Place place, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[session->id()];
    e.session = std::move(session);
    e.address = place.address();
    e.lastUse = Clock::now();
    // The pointer stays valid while the map grows, as std::unordered_map does not move its
    // elements on a rehash.
    e.session->tableEntry_ = &e;
    ++browserKeys_[e.session->browserKey()];
    // The place becomes the entry: the counts move over within this lock.
    joinOrders(e);
    --starting_;
    --addresses_[e.address].starting;
    // Keeps the destructor of the place from lowering the counts a second time.
    place.table_ = nullptr;
}

bool SessionTable::endIdlest(Order& order, Leavers& gone) {
    if (order.empty()) return false;
    gone.sessions.push_back(drop(entries_.find(order.front()), "ended to make room"));
    return true;
}

// Signed-in sessions are never offered. When both lists are empty an empty one is returned, and
// endIdlest() then reports false.
SessionTable::Order& SessionTable::idlestOrder() {
    if (spoken_.empty()) return unspoken_;
    if (unspoken_.empty()) return spoken_;
    return entries_.find(spoken_.front())->second.lastUse <= entries_.find(unspoken_.front())->second.lastUse ? spoken_
                                                                                                           : unspoken_;
}

// Callers set lastUse to the present first; joining at the end then keeps the lists sorted. A
// signed-in session gets no home and so does not count against its address.
void SessionTable::joinOrders(Entry& e) {
    const std::string& id = e.session->id();
    e.kind = e.signedIn ? &signedIn_ : e.spoken ? &spoken_ : &unspoken_;
    e.inKind = e.kind->insert(e.kind->end(), id);
    if (e.signedIn) return;
    e.home = &addresses_[e.address].idle;
    e.inAddress = e.home->insert(e.home->end(), id);
}

// The kept iterators take the entry out without a search through the lists.
void SessionTable::leaveOrders(Entry& e) {
    e.kind->erase(e.inKind);
    e.kind = nullptr;
    if (!e.home) return;
    auto it = addresses_.find(e.address);
    it->second.idle.erase(e.inAddress);
    e.home = nullptr;
    if (it->second.idle.empty() && it->second.starting == 0) addresses_.erase(it);
}

// The browser key is read before the session is moved out, and tableEntry_ is cleared before the
// entry is erased, so a later touch() reports false instead of using a dead pointer. leaving_ runs
// with the lock still held, unlike gone_.
std::shared_ptr<Session> SessionTable::drop(Entries::iterator it, const char* why) {
    Entry& e = it->second;
    leaveOrders(e);
    if (auto key = browserKeys_.find(e.session->browserKey()); key != browserKeys_.end() && --key->second == 0)
        browserKeys_.erase(key);
    auto session = std::move(e.session);
    session->tableEntry_ = nullptr;
    entries_.erase(it);
    if (leaving_) leaving_(*session, why);
    return session;
}

bool SessionTable::expired(const Entry& e, Clock::time_point now) const {
    // Events during the grace renew lastUse but not endedAt, so they cannot prolong an ended
    // session.
    if (e.endedAt && now - *e.endedAt > limits_.terminateGrace) return true;
    // lastUse is the creation time until the first event.
    const auto timeout = e.signedIn ? limits_.signedInTimeout : e.spoken ? limits_.idleTimeout : limits_.unspokenTimeout;
    // With signedInTimeout set to 300000 ms, an idleTimeout of 600000 ms counts as 300000. A
    // session exactly at its timeout is still live.
    return now - e.lastUse > std::min(timeout, limits_.signedInTimeout);
}

std::shared_ptr<Session> SessionTable::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return nullptr;
    auto it = entries_.find(id);
    // An expired session is not found even before reap() has removed it.
    if (it == entries_.end() || !touchEntry(it->second)) return nullptr;
    return it->second.session;
}

bool SessionTable::touch(Session& s) {
    std::lock_guard lock(mutex_);
    return !shuttingDown_ && s.tableEntry_ && touchEntry(*s.tableEntry_);
}

bool SessionTable::touchEntry(Entry& e) {
    const auto now = Clock::now();
    if (expired(e, now)) return false;
    e.lastUse = now;
    e.spoken = true;
    // Now the one idle least of its kind (an unspoken session has spoken now) and of its address.
    Order& kind = e.signedIn ? signedIn_ : spoken_;
    // splice moves the list node itself, so inKind stays valid, also when the list is the same
    // one.
    kind.splice(kind.end(), *e.kind, e.inKind);
    e.kind = &kind;
    if (e.home) e.home->splice(e.home->end(), *e.home, e.inAddress);
    return true;
}

bool SessionTable::knowsBrowser(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return browserKeys_.count(key) > 0;
}

void SessionTable::setSignedIn(const Session& s, bool signedIn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(s.id());
    // Without a change lastUse and the place in the lists stay as they are.
    if (it == entries_.end() || it->second.signedIn == signedIn) return;
    Entry& e = it->second;
    // Signing in or out is the work of an event, so the session has just been touched and
    // rejoins its new kind as the one idle least.
    leaveOrders(e);
    e.signedIn = signedIn;
    e.lastUse = Clock::now();
    // Signing out puts the session back on its address's list, which may then exceed the cap; the
    // next reserve() from that address ends sessions until there is room.
    joinOrders(e);
}

void SessionTable::noteTerminated(const Session& s) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(s.id());
    // The first end time counts; a repeat neither extends the grace nor queues the id again.
    if (it == entries_.end() || it->second.endedAt) return;
    it->second.endedAt = Clock::now();
    ended_.push_back(s.id());
}

void SessionTable::reapOrder(Order& order, Clock::time_point now, Leavers& gone) {
    while (!order.empty()) {
        auto it = entries_.find(order.front());
        if (!expired(it->second, now)) return;
        gone.sessions.push_back(drop(it, it->second.endedAt ? "ended" : "timed out"));
    }
}

std::size_t SessionTable::reap(Clock::time_point now) {
    Leavers gone{gone_, {}};
    std::lock_guard lock(mutex_);
    // Ended sessions past their grace, wherever they are in their orders.
    while (!ended_.empty()) {
        auto it = entries_.find(ended_.front());
        if (it != entries_.end() && it->second.endedAt) {
            // Later ids ended later, so the first one within its grace stops the search. With a
            // grace of 2000 ms and ends at 0 and 1500, a reap at 2500 drops the first and keeps
            // the second.
            if (now - *it->second.endedAt <= limits_.terminateGrace) break;
            gone.sessions.push_back(drop(it, "ended"));
        }
        ended_.pop_front();
    }
    // Each order's sessions share one timeout and are in the order of their last event: the
    // first that has not expired is followed by none that has.
    for (Order* order : {&unspoken_, &spoken_, &signedIn_}) reapOrder(*order, now, gone);
    return gone.sessions.size();
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Only sets the flag: the sessions stay in the table until clear(), and a place reserved earlier
// can still be filled.
void SessionTable::shutDown() {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
}

void SessionTable::clear() {
    Leavers gone{gone_, {}};
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) gone.sessions.push_back(drop(entries_.begin(), "closed at shutdown"));
    ended_.clear();
}

}  // namespace ui
