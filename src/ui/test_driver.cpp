/*
 * Drives an application in process as a browser page would and keeps a mirror of that page, built
 * from the answers. An action finds its target in the mirror by form and control name, queues
 * changed field values in pendingValues_, and calls send. send numbers the request, has the
 * session handle it, applies the answer to elements_ and zOrder_, and then activates a form that
 * came to the front. Typing and resizing just queue values, so the session learns of them with the
 * next event. IoThreads runs the application's contexts, which the event-queue path of send relies
 * on.
 */
#include "ui/test_driver.hpp"

#include "ui/upload_receiver.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>

namespace ui::testing {

namespace {
std::string str(std::string_view s) { return std::string(s); }
}  // namespace

IoThreads::IoThreads(Application& app) : app_(app) {
    for (std::size_t i = 0; i < app.io().size(); ++i) {
        // The guard keeps run() from returning while the context has nothing to do; without it a
        // thread could end before the first work is posted.
        work_.push_back(boost::asio::make_work_guard(app.io()[i]));
        // The capture binds the context itself, not the index, which changes as the loop goes on.
        threads_.emplace_back([&c = app.io()[i]] { c.run(); });
    }
}

// The guards go first, then stop() makes run() return even with work still queued. restart() comes
// last, because a context must not be restarted while a thread is still in run(); after it the
// contexts can be run again.
IoThreads::~IoThreads() {
    work_.clear();
    app_.io().stop();
    for (auto& t : threads_) t.join();
    app_.io().restart();
}

FakeBrowser::FakeBrowser(Application& app, std::string browserKey, std::string clientAddress) : app_(app) {
    auto started = app_.startSession(std::move(browserKey), std::move(clientAddress));
    session_ = started.session;
    // Applied before the activation, since activateFront takes the front form from page_ and
    // zOrder_, which the answer fills.
    apply(Json::parse(started.answer));
    // The page is displayed: the client activates it once.
    activateFront();
}

// An answer is either a whole new document or a list of changes. A document ends the conversation:
// the mirror stays as it was, and send refuses further events.
void FakeBrowser::apply(const Json& answer) {
    if (answer.contains("document")) {
        document = answer["document"].get<std::string>();
        return;
    }
    for (const auto& op : answer.at("changes")) applyChange(op);
}

// Applies one change to the mirror. Changes must go in the order of the answer, since a later one
// may name an element that an earlier one created. An unknown kind throws, so a change the mirror
// cannot follow does not pass unnoticed.
void FakeBrowser::applyChange(const Json& op) {
    const std::string kind = op.at("op");
    if (kind == "form") {
        Element f{op["id"], "form", op["name"], 0, op["props"]};
        // page_ is set before the zOrder_ step below, which keeps the page out of that list; the
        // page is in front when no dialog is shown.
        if (op["kind"] == "page") page_ = f.id;
        elements_[f.id] = f;
        for (const auto& c : op["controls"]) elements_[c["id"]] = Element{c["id"], c["type"], c["name"], c["parent"], c["props"]};
        // A form without a visible property counts as hidden, whereas visible() takes a control
        // without one as shown.
        if (f.id != page_ && f.props.value("visible", false)) zOrder_.push_back(f.id);
    } else if (kind == "set") {
        auto it = elements_.find(op["id"]);
        if (it == elements_.end()) throw std::logic_error("answer changes an unknown element");
        Element& e = it->second;
        // Read before the properties are overwritten, so that a repeated visible=true does not
        // enter a dialog twice. With zOrder_ {5, 8}, a second "visible" for 5 leaves 8 in front;
        // hiding 5 and showing it again gives {8, 5}.
        const bool wasShown = e.props.value("visible", false);
        for (const auto& [k, v] : op["props"].items()) {
            // formOf climbs through the parent field, so a control that moves to another panel
            // needs it changed along with the property.
            if (k == "parent") e.parent = v;
            e.props[k] = v;
        }
        if (e.type == "form" && e.id != page_) {
            const bool shown = e.props.value("visible", false);
            if (shown && !wasShown) zOrder_.push_back(e.id);
            if (!shown) std::erase(zOrder_, e.id);
        }
    } else if (kind == "remove") {
        const int id = op["id"];
        std::erase(zOrder_, id);
        for (auto it = elements_.begin(); it != elements_.end();) {
            it = (it->first == id || formOf(it->first) == id) ? elements_.erase(it) : std::next(it);
        }
    } else if (kind == "confirm") {
        confirms.push_back(op);
    } else if (kind == "alert") {
        alerts.push_back(op);
    } else if (kind == "focus") {
        focused = op["id"];
    } else {
        throw std::logic_error("unknown change " + kind);
    }
}

// lastFront_ is recorded before sending, because send calls this method again. Take page 1 with
// dialog 5 opened over it: 5 differs from 1, so 5 is activated. When it closes, 1 is recorded as
// the front but not activated a second time, so reopening 5 activates 5 again.
void FakeBrowser::activateFront() {
    // An activation may open or close forms in turn; follow until the front stays put.
    for (int guard = 0; guard < 100 && !document; ++guard) {
        const int front = zOrder_.empty() ? page_ : zOrder_.back();
        if (front == lastFront_) return;
        lastFront_ = front;
        if (front == page_) {
            if (pageActivated_) return;
            pageActivated_ = true;
        }
        send({{"type", "activate"}, {"id", front}});
    }
}

// The seq rises before the request is built, and the queued values travel with one request and are
// then cleared. The returned answer belongs to this event; activations that follow apply their own
// answers to the mirror but are not part of the result.
Json FakeBrowser::send(Json event) {
    if (document) throw std::logic_error("the document was replaced; nothing more can be sent");
    Json request{{"session", session_->id()}, {"seq", ++seq_}, {"values", pendingValues_}, {"event", std::move(event)}};
    pendingValues_ = Json::array();
    // Checked and read as a parsed body is; the value goes as it is, so that tests can send
    // text no page would (bytes that are not UTF-8).
    lastRequest_ = eventRequestOf(request);
    // Looked up anew although session_ holds the object: the shared pointer keeps a session alive
    // after the application has let it go, and the page must then get the invalid-session answer.
    auto live = app_.findSession(session_->id());
    Json answer = !live ? Json::parse(app_.invalidSessionAnswer(seq_))
                  : throughEventQueue ? Json::parse(answerThroughQueue(*live, lastRequest_))
                                      : Json::parse(live->handle(lastRequest_));
    apply(answer);
    activateFront();
    return answer;
}

std::string FakeBrowser::answerThroughQueue(Session& session, const EventRequest& request) {
    // Held by shared pointer so that the lambda can be copied, which a promise itself does not
    // allow.
    auto reply = std::make_shared<std::promise<EventReply>>();
    auto answered = reply->get_future();
    session.answer(request, [reply](EventReply r) { reply->set_value(std::move(r)); });
    EventReply r = answered.get();
    // Any other status brings no changes to apply, so it becomes an exception with the body in its
    // text.
    if (r.status != 200) throw std::runtime_error("event answered " + std::to_string(r.status) + ": " + r.body);
    return r.body;
}

// Repeats lastRequest_ with its old seq and values. The answer is returned without being applied,
// so the mirror does not take the same changes twice. It goes to handle directly, whatever
// throughEventQueue says.
Json FakeBrowser::resendLast() {
    auto live = app_.findSession(session_->id());
    Json answer = live ? Json::parse(live->handle(lastRequest_)) : Json::parse(app_.invalidSessionAnswer(seq_));
    return answer;
}

// Climbs the parent links to the element whose parent is 0 and returns its id, so a form gives its
// own. The result is 0 when the element or a parent on the way is not in the mirror.
int FakeBrowser::formOf(int id) const {
    for (const Element* e = findElement(id); e; e = findElement(e->parent)) {
        if (e->parent == 0) return e->id;
    }
    return 0;
}

const FakeBrowser::Element* FakeBrowser::findElement(int id) const {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : &it->second;
}

// Elements are searched in id order, so of two forms with one name the lower id wins, shown or
// not. The reference points into elements_ and lasts until that element is removed.
const FakeBrowser::Element& FakeBrowser::form(std::string_view name) const {
    for (const auto& [id, e] : elements_) {
        if (e.parent == 0 && e.name == name) return e;
    }
    throw std::out_of_range("no form " + str(name) + " in the browser");
}

bool FakeBrowser::hasForm(std::string_view name) const {
    for (const auto& [id, e] : elements_) {
        if (e.parent == 0 && e.name == name) return true;
    }
    return false;
}

bool FakeBrowser::formShown(std::string_view name) const {
    return hasForm(name) && form(name).props.value("visible", false);
}

// Compares the form at the top of the parent chain, so a control inside nested panels is found
// too. Being in the mirror is enough; the visible property is not looked at.
const FakeBrowser::Element& FakeBrowser::find(std::string_view formName, std::string_view name) const {
    const int f = form(formName).id;
    for (const auto& [id, e] : elements_) {
        if (e.parent != 0 && e.name == name && formOf(id) == f) return e;
    }
    throw std::out_of_range("no control " + str(name) + " shown in " + str(formName));
}

const FakeBrowser::Element& FakeBrowser::control(std::string_view form, std::string_view name) const {
    return find(form, name);
}

const Json& FakeBrowser::prop(std::string_view form, std::string_view name, const char* key) const {
    // Static, so that the reference returned for a missing property stays valid after the call.
    static const Json null;
    const auto& props = find(form, name).props;
    auto it = props.find(key);
    return it == props.end() ? null : *it;
}

std::string FakeBrowser::text(std::string_view form, std::string_view name) const {
    const Element& e = find(form, name);
    const char* key = (e.type == "button" || e.type == "speedbutton") ? "caption" : "text";
    return e.props.value(key, "");
}

// Reads the control's own property; a hidden panel around it does not change the result.
bool FakeBrowser::visible(std::string_view form, std::string_view name) const {
    return find(form, name).props.value("visible", true);
}

bool FakeBrowser::enabled(std::string_view form, std::string_view name) const {
    return find(form, name).props.value("enabled", true);
}

std::string FakeBrowser::frontForm() const {
    const int front = zOrder_.empty() ? page_ : zOrder_.back();
    return findElement(front)->name;
}

// Changes the mirror at once, as an edit shows typed text before the server hears of it. The cast
// is allowed because this method is not const and elements_ holds plain elements.
void FakeBrowser::type(std::string_view form, std::string_view edit, std::string text) {
    Element& e = const_cast<Element&>(find(form, edit));
    e.props["text"] = text;
    pendingValues_.push_back({{"id", e.id}, {"text", std::move(text)}});
}

void FakeBrowser::click(std::string_view form, std::string_view name) {
    send({{"type", "click"}, {"id", find(form, name).id}});
}

void FakeBrowser::dblclick(std::string_view form, std::string_view name) {
    send({{"type", "dblclick"}, {"id", find(form, name).id}});
}

// The row goes along as a value just when the selection changes. Clicking row 2 twice queues the
// row with the first click, while the second sends the cell click alone.
void FakeBrowser::clickRow(std::string_view form, std::string_view grid, int row) {
    Element& g = const_cast<Element&>(find(form, grid));
    if (g.props.value("selected", -1) != row) {
        g.props["selected"] = row;
        pendingValues_.push_back({{"id", g.id}, {"row", row}});
    }
    send({{"type", "cellclick"}, {"id", g.id}, {"row", row}, {"col", 0}});
}

// Makes two requests, the click and then the double click. The grid is looked up again because the
// first answer may have removed it, in which case find throws.
void FakeBrowser::dblclickRow(std::string_view form, std::string_view grid, int row) {
    clickRow(form, grid, row);
    send({{"type", "dblclick"}, {"id", find(form, grid).id}});
}

bool FakeBrowser::timerEnabled(std::string_view form, std::string_view timer) const {
    return find(form, timer).props.value("enabled", true);
}

void FakeBrowser::tick(std::string_view form, std::string_view timer) {
    if (!timerEnabled(form, timer)) throw std::logic_error("timer " + str(timer) + " is not running");
    send({{"type", "timer"}, {"id", find(form, timer).id}});
}

// The count is tested before the tick is sent: with max 3, three ticks go out, and if the timer is
// still enabled the fourth round throws.
int FakeBrowser::tickUntilStopped(std::string_view form, std::string_view timer, int max) {
    int ticks = 0;
    while (timerEnabled(form, timer)) {
        if (++ticks > max) throw std::logic_error("timer " + str(timer) + " never stops");
        tick(form, timer);
    }
    return ticks;
}

void FakeBrowser::closeBox(std::string_view name) { send({{"type", "close"}, {"id", form(name).id}}); }

void FakeBrowser::answer(const std::string& a) {
    if (confirms.empty()) throw std::logic_error("no confirmation box is open");
    // The box is taken off the list before sending, since applying the answer may add new boxes
    // behind it.
    const int box = confirms.front()["box"];
    confirms.erase(confirms.begin());
    send({{"type", "confirm"}, {"box", box}, {"answer", a}});
}

void FakeBrowser::resize(int width, int height) {
    Element& p = elements_.at(page_);
    p.props["width"] = width;
    p.props["height"] = height;
    pendingValues_.push_back({{"id", page_}, {"width", width}, {"height", height}});
}

void FakeBrowser::upload(std::string_view form, std::string_view control, const std::string& fileName,
                         const std::string& content) {
    const std::string token = receiveUpload(form, control, fileName, content);
    send({{"type", "uploaded"}, {"id", find(form, control).id}, {"token", token}});
}

std::string FakeBrowser::receiveUpload(std::string_view form, std::string_view control, const std::string& fileName,
                                       const std::string& content) {
    const Element& up = find(form, control);
    if (!up.props.value("open", false)) throw std::logic_error("the upload window is not open");
    // Through the session's sink, as the HTTP server feeds it: in pieces, then finished.
    UploadReceiver receiver(session_, session_->uploads().beginUpload(up.id, fileName), content.size(), UploadArrival::OneRequest);
    // Content of 100000 bytes goes in as 65536 and then 34464; empty content skips the loop and is
    // just finished.
    constexpr std::size_t kPiece = 1 << 16;
    for (std::size_t at = 0; at < content.size(); at += kPiece)
        receiver.write(content.data() + at, std::min(kPiece, content.size() - at));
    return receiver.finish();
}

void FakeBrowser::cancelUpload(std::string_view form, std::string_view control) {
    send({{"type", "uploadcancel"}, {"id", find(form, control).id}});
}

// Carries no field values and does not check the session or the seq, so a caller can build
// repeated or out-of-order requests with it.
EventRequest clickRequest(const std::string& session, long seq, const Control& control) {
    EventRequest r;
    r.session = session;
    r.seq = seq;
    r.event.type = "click";
    r.event.id = control.id();
    return r;
}

}  // namespace ui::testing
