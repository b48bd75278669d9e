#include "ui/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sodium.h>

#include "ui/application.hpp"

namespace ui {

namespace {
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

// Text that reached us from outside may not be valid UTF-8; never let that break an answer.
std::string dumpAnswer(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Control characters have no place in a name shown to users: C0, DEL, and C1 (U+0080 to U+009F,
// C2 80 to C2 9F in UTF-8). A C1 pair is checked against what is kept so far, so taking out one
// character can never join its neighbours into another.
std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) continue;
        if (c >= 0x80 && c <= 0x9f && !kept.empty() && static_cast<unsigned char>(kept.back()) == 0xc2) {
            kept.pop_back();
            continue;
        }
        kept.push_back(ch);
    }
    return kept;
}

ModalResult parseAnswer(const std::string& a) {
    if (a == "yes") return ModalResult::Yes;
    if (a == "no") return ModalResult::No;
    return ModalResult::None;
}
}  // namespace

Session::Session(Application& app, std::string id, std::string browserKey, std::uint64_t serial,
                 std::string clientAddress)
    : app_(app), id_(std::move(id)), browserKey_(std::move(browserKey)), serial_(serial),
      clientAddress_(std::move(clientAddress)), strand_(boost::asio::make_strand(app.workers())) {}

void Session::setSignedIn(bool signedIn) { app_.sessions().setSignedIn(*this, signedIn); }

Session::~Session() {
    // Forms go before the module they may use, and before the registry they unregister from.
    closed_.clear();
    dialogs_.clear();
    while (!forms_.empty()) forms_.pop_back();
    module_.reset();
    if (tempFolder_) {
        std::error_code ec;
        std::filesystem::remove_all(*tempFolder_, ec);
    }
}

Json Session::start() {
    module_ = app_.makeModule(*this);
    auto page = app_.makeMainForm(*this);
    mainForm_ = page.get();
    forms_.push_back(std::move(page));
    mainForm_->show();
    discardClosed();
    return buildAnswer(0);
}

std::string Session::handle(const Json& request) {
    if (!request.is_object() || !request.contains("seq") || !request["seq"].is_number_integer())
        throw ProtocolError("event without seq");
    const long seq = request["seq"].get<long>();
    if (seq == lastSeq_ && !lastAnswer_.empty()) return lastAnswer_;
    if (terminated_) return dumpAnswer(documentAnswer(seq, fillTemplate(app_.settings().terminateTemplate, *terminated_, "/")));
    if (seq != lastSeq_ + 1) throw ProtocolError("event out of order");
    // References: a request is never copied, however large.
    static const Json noEvent = Json::object();
    static const Json noValues = Json::array();
    const auto e = request.find("event");
    const auto v = request.find("values");
    const Json& event = e == request.end() ? noEvent : *e;
    const Json& values = v == request.end() ? noValues : *v;
    runHandler([&] {
        applyValues(values);
        dispatch(event);
    });
    discardClosed();
    Json answer = terminated_
                      ? documentAnswer(seq, fillTemplate(app_.settings().terminateTemplate, *terminated_, "/"))
                      : buildAnswer(seq);
    lastSeq_ = seq;
    lastAnswer_ = dumpAnswer(answer);
    return lastAnswer_;
}

void Session::runHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        alert(e.what());
    } catch (...) {
        alert("Unknown error");
    }
}

void Session::applyValues(const Json& values) {
    if (!values.is_array()) return;
    for (const auto& v : values) {
        if (!v.is_object() || !v.contains("id") || !v["id"].is_number_integer()) continue;
        if (Control* c = find(v["id"].get<int>())) c->applyValue(v);
    }
}

void Session::dispatch(const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "confirm") {
        auto it = confirms_.find(event.value("box", 0));
        if (it == confirms_.end()) return;
        PendingConfirm pending = std::move(it->second);
        confirms_.erase(it);
        Control* sender = find(pending.form);
        if (sender && sender->isForm() && !static_cast<Form*>(sender)->closing())
            pending.callback(*static_cast<Form*>(sender), parseAnswer(event.value("answer", "")));
        return;
    }
    if (!event.contains("id") || !event["id"].is_number_integer()) return;
    Control* target = find(event["id"].get<int>());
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

void Session::adopt(std::unique_ptr<Form> form, std::type_index type) {
    dialogs_[type] = form.get();
    forms_.push_back(std::move(form));
}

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
        auto batch = std::move(closed_);
        closed_.clear();
        for (auto& form : batch) {
            // Controls of other forms shown in this one (a banner) go back to their own forms.
            std::vector<Control*> guests;
            for (auto& [id, c] : controls_) {
                if (&c->owner() != form.get() && !c->isForm() && &c->shownIn() == form.get() &&
                    &c->parent()->owner() != &c->owner())
                    guests.push_back(c);
            }
            for (Control* c : guests) c->setParent(c->owner());
            if (auto sent = std::find(sentForms_.begin(), sentForms_.end(), form->id()); sent != sentForms_.end()) {
                sentForms_.erase(sent);
                removedForms_.push_back(form->id());
            }
            form.reset();
        }
    }
}

Json Session::describeForm(Form& form) {
    Json controls = Json::array();
    for (auto& [id, c] : controls_) {
        if (&c->owner() != &form || c == &form) continue;
        controls.push_back({{"id", c->id()}, {"type", c->type()}, {"name", c->name()},
                            {"parent", c->parent()->id()}, {"props", c->props()}});
        c->forgetChanges();
    }
    form.forgetChanges();
    return Json{{"op", "form"}, {"id", form.id()}, {"name", form.name()},
                {"kind", form.kind() == FormKind::Page ? "page" : "dialog"}, {"props", form.props()},
                {"controls", std::move(controls)}};
}

Json Session::buildAnswer(long seq) {
    Json changes = Json::array();
    for (auto& f : forms_) {
        if (std::find(sentForms_.begin(), sentForms_.end(), f->id()) != sentForms_.end()) continue;
        sentForms_.push_back(f->id());
        changes.push_back(describeForm(*f));
    }
    for (int id : changed_) {
        Control* c = find(id);
        if (!c || !c->changed()) continue;
        changes.push_back({{"op", "set"}, {"id", id}, {"props", c->takeChanges()}});
    }
    // An idle session keeps no room for the next answer's changes.
    changed_ = {};
    for (int id : removedForms_) changes.push_back({{"op", "remove"}, {"id", id}});
    removedForms_ = {};
    for (auto& op : ops_) changes.push_back(std::move(op));
    ops_ = {};
    return Json{{"seq", seq}, {"changes", std::move(changes)}};
}

Json Session::documentAnswer(long seq, const std::string& html) const {
    return Json{{"seq", seq}, {"document", html}};
}

void Session::confirm(Form& sender, std::string html, ConfirmCallback callback) {
    const int box = nextBox_++;
    if (confirms_.size() >= kMaxPendingConfirms) confirms_.erase(confirms_.begin());
    confirms_[box] = PendingConfirm{sender.id(), std::move(callback)};
    ops_.push_back({{"op", "confirm"}, {"box", box}, {"title", "Confirm"}, {"icon", "question"},
                    {"html", std::move(html)}, {"buttons", {"yes", "no"}}});
}

void Session::alert(std::string text) { ops_.push_back({{"op", "alert"}, {"text", std::move(text)}}); }

void Session::focus(const Control& c) { ops_.push_back({{"op", "focus"}, {"id", c.id()}}); }

void Session::terminate(std::string message) {
    if (terminated_) return;
    terminated_ = message.empty() ? app_.settings().terminateMessage : std::move(message);
    app_.sessions().noteTerminated(*this);
    if (module_) module_->terminated();
}

int Session::registerControl(Control& c) {
    const int id = nextId_++;
    controls_.emplace_back(id, &c);
    return id;
}

namespace {
template <class Registry>
auto entryOf(Registry& controls, int id) {
    return std::lower_bound(controls.begin(), controls.end(), id, [](const auto& e, int i) { return e.first < i; });
}
}  // namespace

void Session::unregisterControl(Control& c) noexcept {
    auto it = entryOf(controls_, c.id());
    if (it != controls_.end() && it->first == c.id()) controls_.erase(it);
}

void Session::noteChanged(Control& c) { changed_.push_back(c.id()); }

Control* Session::find(int id) const {
    auto it = entryOf(controls_, id);
    return it == controls_.end() || it->first != id ? nullptr : it->second;
}

std::filesystem::path Session::tempFolder() {
    std::lock_guard lock(uploadMutex_);
    if (!tempFolder_) {
        // Named apart from the session id, and readable by the server alone.
        std::filesystem::create_directories(app_.settings().tempFolder);
        auto folder = app_.settings().tempFolder / randomHex(16);
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
        tempFolder_ = folder;
    }
    return *tempFolder_;
}

Session::UploadTicket Session::beginUpload(int control, std::string fileName) {
    // The name without any folder part, whichever separator the client's system uses.
    if (auto cut = fileName.find_last_of("/\\"); cut != std::string::npos) fileName.erase(0, cut + 1);
    fileName = withoutControlCharacters(fileName);
    {
        std::lock_guard lock(uploadMutex_);
        if (!openUploads_.count(control)) throw ProtocolError("没有打开的上传窗口");
        if (!uploading_.insert(control).second) throw UploadBusy("另一个文件正在上传");
    }
    try {
        return UploadTicket{tempFolder() / ("upload-" + randomHex(8)), std::move(fileName), control};
    } catch (...) {
        std::lock_guard lock(uploadMutex_);
        uploading_.erase(control);
        throw;
    }
}

void Session::abandonUpload(const UploadTicket& ticket) {
    std::lock_guard lock(uploadMutex_);
    uploading_.erase(ticket.control);
}

std::string Session::finishUpload(const UploadTicket& ticket, std::uint64_t size) {
    std::lock_guard lock(uploadMutex_);
    uploading_.erase(ticket.control);
    std::string token = randomHex(16);
    if (!openUploads_.count(ticket.control)) {
        // The window closed while the bytes arrived: nobody will hand this token back.
        std::error_code ec;
        std::filesystem::remove(ticket.path, ec);
        return token;
    }
    received_[token] = Received{UploadedFile{ticket.path, size, ticket.fileName}, ticket.control};
    return token;
}

std::optional<UploadedFile> Session::takeUpload(int control, const std::string& token) {
    std::lock_guard lock(uploadMutex_);
    auto it = received_.find(token);
    if (it == received_.end() || it->second.control != control) return std::nullopt;
    UploadedFile file = std::move(it->second.file);
    received_.erase(it);
    return file;
}

void Session::acceptUploads(int control, bool open) {
    std::lock_guard lock(uploadMutex_);
    if (open) {
        openUploads_.insert(control);
        return;
    }
    openUploads_.erase(control);
    // What the window received and nobody redeemed goes with it. A file that cannot be removed
    // now goes with the temporary folder at the session's end.
    for (auto it = received_.begin(); it != received_.end();) {
        if (it->second.control != control) {
            ++it;
            continue;
        }
        std::error_code ec;
        std::filesystem::remove(it->second.file.path, ec);
        it = received_.erase(it);
    }
}

}  // namespace ui
