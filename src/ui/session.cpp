/*
 * Runs the events of one browser session and turns what they change into answers. answer() queues
 * a request on the strand, and answerWaiting() has it answered there or, when its handler may
 * wait, on the blocking pool with the session held meanwhile. handle() applies the page's values,
 * dispatches the event, destroys the forms it closed and builds the answer. start() has to run
 * first, since it creates the module and the main form.
 */
#include "ui/session.hpp"

#include <sodium.h>

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "ui/application.hpp"

namespace ui {

namespace {
// Anything but "yes" or "no" becomes None, and the callback still runs with it.
ModalResult parseAnswer(const std::string& a) {
    if (a == "yes") return ModalResult::Yes;
    if (a == "no") return ModalResult::No;
    return ModalResult::None;
}
}  // namespace

Session::Session(Application& app, std::string id, std::string browserKey, std::uint64_t serial,
                 std::string clientAddress)
    : app_(app), id_(std::move(id)), browserKey_(std::move(browserKey)), serial_(serial),
      clientAddress_(std::move(clientAddress)), strand_(boost::asio::make_strand(app.io().next())),
      uploads_(app.settings().tempFolder, app.settings().uploadSinks) {}

void Session::setSignedIn(bool signedIn) { app_.sessions().setSignedIn(*this, signedIn); }

// An empty key matches no session, not even one whose own key is empty. The sizes are compared
// first because sodium_memcmp reads the same number of bytes from both.
bool Session::isBrowser(const std::string& key) const noexcept {
    return !key.empty() && key.size() == browserKey_.size() &&
           sodium_memcmp(key.data(), browserKey_.data(), key.size()) == 0;
}

// Left to the reverse order of the members, controls_ would be destroyed before forms_, so the
// forms are emptied by hand, the newest first.
Session::~Session() {
    // Forms go before the module they may use, and before the registry they unregister from.
    closed_.clear();
    dialogs_.clear();
    while (!forms_.empty()) forms_.pop_back();
    module_.reset();
}

// The answer to start has seq 0 and is not kept for repeats, so the first event must carry seq 1.
std::string Session::start() {
    module_ = app_.makeModule(*this);
    auto page = app_.makeMainForm(*this);
    mainForm_ = page.get();
    forms_.push_back(std::move(page));
    mainForm_->show();
    discardClosed();
    return buildAnswer(0);
}

std::string Session::handle(const EventRequest& request) {
    const long seq = request.seq;
    if (seq == lastSeq_ && !lastAnswer_.empty()) return lastAnswer_;
    // Checked before the order, so that an ended session answers any new seq with its end page.
    if (terminated_) return terminatedAnswer(seq);
    // With 7 answered last, 7 gets the kept text, 8 runs and 9 throws.
    if (seq != lastSeq_ + 1) throw ProtocolError("event out of order");
    // Values go in before the event, so the handler sees what the user typed. If applying one
    // throws, the event is not dispatched.
    runHandler([&] {
        applyValues(request.values);
        dispatch(request.event);
    });
    discardClosed();
    // The handler may itself have ended the session, so this is asked again after it ran.
    std::string answer = terminated_ ? terminatedAnswer(seq) : buildAnswer(seq);
    lastSeq_ = seq;
    lastAnswer_ = std::move(answer);
    return lastAnswer_;
}

void Session::answer(EventRequest request, ReplyHandler done) {
    boost::asio::dispatch(strand_, [self = shared_from_this(), request = std::move(request), done = std::move(done)]() mutable {
        // The event on the blocking pool has already left waiting_ and does not count: while it
        // runs four more can queue, and the next gets 429.
        if (self->waiting_.size() >= kMaxWaitingEvents)
            return done(EventReply::refused(429, "too many events waiting"));
        self->waiting_.push_back(WaitingEvent{std::move(request), std::move(done)});
        self->answerWaiting();
    });
}

void Session::answerWaiting() {
    while (!held_ && !waiting_.empty()) {
        // Taken off the queue before it is answered, so that a done that calls answer() again
        // cannot meet the same event twice.
        WaitingEvent next = std::move(waiting_.front());
        waiting_.pop_front();
        if (mayWait(next.request)) return answerOnBlockingPool(std::move(next));
        next.done(Application::answerEvent(*this, next.request));
    }
}

void Session::answerOnBlockingPool(WaitingEvent event) {
    // Held: nothing else of the session runs until the answer is back on the strand.
    held_ = true;
    // The lambda's shared pointer keeps the session alive until the reply is back on the strand.
    app_.blockingPool().post([self = shared_from_this(), event = std::move(event)]() mutable {
        EventReply reply = Application::answerEvent(*self, event.request);
        boost::asio::post(self->strand_, [self, done = std::move(event.done), reply = std::move(reply)]() mutable {
            // Cleared on the strand, where answerWaiting() reads it; the loop that stopped at this
            // event is then taken up again after the reply has gone to done.
            self->held_ = false;
            done(std::move(reply));
            self->answerWaiting();
        });
    });
}

bool Session::mayWait(const EventRequest& request) const {
    const PageEvent& e = request.event;
    // A question's answer runs the callback of the handler that asked, which goes on writing.
    if (e.type == "confirm") return true;
    if (!e.id) return false;
    const Control* target = find(*e.id);
    return target && target->mayWait;
}

// An exception becomes an alert in the answer instead of failing the request. Changes made before
// the throw stay.
void Session::runHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        alert(e.what());
    } catch (...) {
        alert("Unknown error");
    }
}

void Session::applyValues(const std::vector<ValueChange>& values) {
    for (const ValueChange& v : values) {
        // An id that is no longer registered is skipped.
        if (Control* c = find(v.id)) c->applyValue(v);
    }
}

void Session::dispatch(const PageEvent& event) {
    const std::string& type = event.type;
    if (type == "confirm") {
        auto it = confirms_.find(event.box);
        if (it == confirms_.end()) return;
        // Moved out and erased before the callback runs: the callback may ask another question,
        // which changes confirms_, and a second answer to this box finds nothing.
        PendingConfirm pending = std::move(it->second);
        confirms_.erase(it);
        Control* sender = find(pending.form);
        if (sender && sender->isForm() && !static_cast<Form*>(sender)->closing())
            pending.callback(*static_cast<Form*>(sender), parseAnswer(event.answer));
        return;
    }
    if (!event.id) return;
    Control* target = find(*event.id);
    if (!target) return;
    // What the user cannot see or use cannot raise events; a tick queued before its timer was
    // stopped is dropped.
    if (type == "timer") {
        if (!target->enabled() || target->owner().closing()) return;
    } else if (type == "activate" || type == "close") {
        if (!target->isForm() || !target->visible()) return;
    } else if (!target->reachable() || target->owner().closing()) {
        return;
    }
    target->dispatch(event);
}

// forms_ owns the form while dialogs_ only points to it; formClosed() takes it out of both.
void Session::adopt(std::unique_ptr<Form> form, std::type_index type) {
    dialogs_[type] = form.get();
    forms_.push_back(std::move(form));
}

// The form is only set aside, since one of its own handlers may still be running; discardClosed()
// destroys it after the event. Its dialogs_ entry goes at once, so dialog() called later in the
// same event builds a new instance.
void Session::formClosed(Form& f) {
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
        if (it->second == &f) {
            dialogs_.erase(it);
            break;
        }
    }
    auto it = std::find_if(forms_.begin(), forms_.end(), [&](const auto& p) { return p.get() == &f; });
    if (it != forms_.end()) {
        closed_.push_back(std::move(*it));
        forms_.erase(it);
    }
}

void Session::discardClosed() {
    while (!closed_.empty()) {
        // Taken as a batch because destroying a form may close others; those land in closed_ and
        // the outer loop picks them up.
        auto batch = std::move(closed_);
        closed_.clear();
        for (auto& form : batch) {
            // Controls of other forms shown in this one (a banner) go back to their own forms.
            std::vector<Control*> guests;
            for (auto [id, c] : controls_) {
                // Picks only the top control of each guest group: for a foreign panel holding a
                // label of its own form, the panel is moved and the label follows as its child.
                if (&c->owner() != form.get() && !c->isForm() && &c->shownIn() == form.get() &&
                    &c->parent()->owner() != &c->owner())
                    guests.push_back(c);
            }
            for (Control* c : guests) c->setParent(c->owner());
            // The id has to be read before the form is destroyed.
            answer_.formDiscarded(form->id());
            form.reset();
        }
    }
}

std::string Session::buildAnswer(long seq) { return answer_.build(seq, forms_, controls_); }

std::string Session::terminatedAnswer(long seq) const {
    return jsonText(Json{{"seq", seq}, {"document", fillTemplate(app_.settings().terminateTemplate, *terminated_, "/")}});
}

void Session::confirm(Form& sender, std::string html, ConfirmCallback callback) {
    const int box = nextBox_++;
    // Box numbers only grow and the map is sorted by them, so the first entry is the oldest: with
    // boxes 1 to 8 open, asking box 9 drops box 1.
    if (confirms_.size() >= kMaxPendingConfirms) confirms_.erase(confirms_.begin());
    // The form is kept by id, not by pointer, as it may be destroyed before the answer comes.
    confirms_[box] = PendingConfirm{sender.id(), std::move(callback)};
    answer_.add({{"op", "confirm"}, {"box", box}, {"title", "Confirm"}, {"icon", "question"},
                    {"html", std::move(html)}, {"buttons", {"yes", "no"}}});
}

void Session::alert(std::string text) { answer_.add({{"op", "alert"}, {"text", std::move(text)}}); }

void Session::focus(const Control& c) { answer_.add({{"op", "focus"}, {"id", c.id()}}); }

// The first message stands and later calls do nothing. terminated_ is set before the module is
// told, so a call from its hook returns at once.
void Session::terminate(std::string message) {
    if (terminated_) return;
    terminated_ = message.empty() ? app_.settings().terminateMessage : std::move(message);
    app_.sessions().noteTerminated(*this);
    if (module_) module_->terminated();
}

int Session::registerControl(Control& c) { return controls_.add(c); }

void Session::unregisterControl(Control& c) noexcept { controls_.remove(c.id()); }

void Session::noteChanged(Control& c) { answer_.noteChanged(c.id()); }

Control* Session::find(int id) const { return controls_.find(id); }

}  // namespace ui
