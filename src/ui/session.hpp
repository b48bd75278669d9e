#pragma once
// One browser session: its session module, its forms and dialogs, pending questions. Its
// requests run one after another on its strand, and all it holds is used there alone; the
// uploads it receives (its UploadTable) and the next answer (its AnswerBuilder) are classes
// of their own.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ui/answer_builder.hpp"
#include "ui/control_table.hpp"
#include "ui/controls.hpp"
#include "ui/event_request.hpp"
#include "ui/form.hpp"
#include "ui/protocol_error.hpp"
#include "ui/upload_table.hpp"

namespace ui {

class Application;

// The per-session object of the application (its database connection, its signed-in user).
class SessionModule {
public:
    virtual ~SessionModule() = default;
    // The session was ended (Session::terminate); it lingers a little before it is torn down,
    // so whatever it grants others should be withdrawn here.
    virtual void terminated() {}
};

// The answer to one event request: its HTTP status and its JSON text.
struct EventReply {
    int status = 200;
    std::string body;
    // An event refused with that status and reason.
    static EventReply refused(int status, const std::string& reason) { return {status, errorText(reason)}; }
};

struct SessionTableEntry;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Application& app, std::string id, std::string browserKey = {}, std::uint64_t serial = 0,
            std::string clientAddress = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& id() const noexcept { return id_; }
    // A short number the log names the session by (the id is a secret).
    std::uint64_t serial() const noexcept { return serial_; }
    // Shared by the sessions of one browser (a cookie); never sent in events.
    const std::string& browserKey() const noexcept { return browserKey_; }
    // Whether a browser key (a cookie as sent) is this session's browser's; compared in constant time.
    bool isBrowser(const std::string& key) const noexcept;
    Application& application() const noexcept { return app_; }
    // The address of the client that opened the session (its proxy's forwarded address where the
    // proxy is trusted).
    const std::string& clientAddress() const noexcept { return clientAddress_; }
    // The application counts the session as signed in: it then lives the long timeout and is
    // never ended to make room for another.
    void setSignedIn(bool signedIn);
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    // The session's requests run on this strand, one after another.
    Strand& strand() noexcept { return strand_; }

    // Builds the session module and the main page; the answer (its JSON text) describes the
    // whole page.
    std::string start();
    // Handles one event request on the calling thread and returns the answer's text. A repeat
    // of the last request's seq gets the kept answer without running anything again.
    std::string handle(const EventRequest& request);
    // Answers an event request the way the connections do: on the session's strand, at once on
    // the calling thread when that is an I/O thread and the strand is free; an event whose
    // handler may wait runs on the blocking pool, the session holding its other events until
    // it is done. done(reply) runs on the strand.
    using ReplyHandler = std::function<void(EventReply)>;
    void answer(EventRequest request, ReplyHandler done);
    // Events received and not yet answered at most; past it one is refused with 429.
    static constexpr std::size_t kMaxWaitingEvents = 4;

    template <class M>
    M& module() const { return static_cast<M&>(*module_); }
    Form& mainForm() const { return *mainForm_; }

    // The session's one instance of a dialog class, built from its design when there is none.
    template <class F>
    F& dialog() {
        auto it = dialogs_.find(typeid(F));
        if (it != dialogs_.end()) return static_cast<F&>(*it->second);
        auto form = std::make_unique<F>(*this);
        F& ref = *form;
        adopt(std::move(form), typeid(F));
        return ref;
    }
    // The instance, if there is one.
    template <class F>
    F* existingDialog() const {
        auto it = dialogs_.find(typeid(F));
        return it == dialogs_.end() ? nullptr : static_cast<F*>(it->second);
    }

    // Asks a yes/no question in a confirmation box titled "Confirm". The handler that asks
    // carries on; the answer later runs the callback with the asking form (it is dropped if that
    // form has gone by then). The markup is shown as is: escape what comes from users.
    // A page answers its boxes one at a time; past kMaxPendingConfirms unanswered ones, the
    // oldest is forgotten (its answer runs nothing), so a session never holds more.
    using ConfirmCallback = std::function<void(Form& sender, ModalResult answer)>;
    static constexpr std::size_t kMaxPendingConfirms = 8;
    void confirm(Form& sender, std::string html, ConfirmCallback callback);
    std::size_t pendingConfirms() const noexcept { return confirms_.size(); }
    void alert(std::string text);
    void focus(const Control& c);
    // Ends the session: the browser shows the session-end page with the message.
    void terminate(std::string message);
    bool terminated() const noexcept { return terminated_.has_value(); }

    // The uploads into the session's windows; they arrive outside its event queue.
    UploadTable& uploads() noexcept { return uploads_; }

    // --- used by controls and forms ---
    int registerControl(Control& c);
    void unregisterControl(Control& c) noexcept;
    void noteChanged(Control& c);
    void formClosed(Form& f);
    Control* find(int id) const;

private:
    friend class SessionTable;
    // The session's entry in the table while it is there, so that an event of its own socket
    // touches it without a look-up by id; only the table uses it, under its lock.
    SessionTableEntry* tableEntry_ = nullptr;

    struct WaitingEvent {
        EventRequest request;
        ReplyHandler done;
    };
    // On the strand: answers the events received, in order, until one has to wait.
    void answerWaiting();
    void answerOnBlockingPool(WaitingEvent event);
    // Whether the request's handler may wait (its target says so, or it answers a question).
    bool mayWait(const EventRequest& request) const;
    void adopt(std::unique_ptr<Form> form, std::type_index type);
    void applyValues(const std::vector<ValueChange>& values);
    void dispatch(const PageEvent& event);
    void runHandler(const std::function<void()>& handler);
    void discardClosed();
    std::string buildAnswer(long seq);
    // The page that says the session was ended, in place of the page.
    std::string terminatedAnswer(long seq) const;

    Application& app_;
    std::string id_;
    std::string browserKey_;
    std::uint64_t serial_;
    std::string clientAddress_;
    Strand strand_;
    UploadTable uploads_;  // outlives the forms, whose upload windows close into it
    std::unique_ptr<SessionModule> module_;
    Form* mainForm_ = nullptr;
    std::vector<std::unique_ptr<Form>> forms_;  // in creation order
    std::map<std::type_index, Form*> dialogs_;
    std::vector<std::unique_ptr<Form>> closed_;
    ControlTable controls_;
    AnswerBuilder answer_;
    struct PendingConfirm {
        int form;
        ConfirmCallback callback;
    };
    std::map<int, PendingConfirm> confirms_;
    int nextBox_ = 1;
    long lastSeq_ = 0;
    std::string lastAnswer_;
    std::optional<std::string> terminated_;
    std::deque<WaitingEvent> waiting_;
    bool held_ = false;  // an event's handler runs on the blocking pool
};

}  // namespace ui
