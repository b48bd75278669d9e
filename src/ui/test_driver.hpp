#pragma once
// An in-process fake browser: opens a session, sends events exactly as the browser client
// does (values first, one event at a time, activation when a form comes to the front), and
// keeps a mirror of what the browser would show, built only from the answers.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "ui/application.hpp"

namespace ui::testing {

// Runs the application's I/O contexts, a thread each, as the server does, for its own life.
class IoThreads {
public:
    explicit IoThreads(Application& app);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

private:
    Application& app_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

class FakeBrowser {
public:
    struct Element {
        int id = 0;
        std::string type;
        std::string name;
        int parent = 0;  // 0 for a form
        Json props = Json::object();
    };

    // Opens a new session of the application and displays its page (which activates it).
    // browserKey: the browser's cookie, shared by the sessions of one browser; empty gives a new one.
    // clientAddress: where the browser asks from.
    explicit FakeBrowser(Application& app, std::string browserKey = {}, std::string clientAddress = {});

    Session& session() const { return *session_; }

    // --- what the browser shows ---
    const Element& form(std::string_view name) const;
    bool hasForm(std::string_view name) const;
    bool formShown(std::string_view name) const;
    // A control shown in that form now (through its panels), by name.
    const Element& control(std::string_view form, std::string_view name) const;
    const Json& prop(std::string_view form, std::string_view name, const char* key) const;
    std::string text(std::string_view form, std::string_view name) const;
    bool visible(std::string_view form, std::string_view name) const;
    bool enabled(std::string_view form, std::string_view name) const;
    // The name of the form in front (the top-most shown dialog, else the page).
    std::string frontForm() const;

    // Message boxes shown and not yet answered or dismissed.
    std::vector<Json> alerts;
    std::vector<Json> confirms;
    // Set once an answer replaced the whole document.
    std::optional<std::string> document;
    int focused = 0;

    // --- what the user does ---
    void type(std::string_view form, std::string_view edit, std::string text);
    void click(std::string_view form, std::string_view name);
    void dblclick(std::string_view form, std::string_view name);
    // Selects a row and clicks its cell, as a click on a grid row does.
    void clickRow(std::string_view form, std::string_view grid, int row);
    void dblclickRow(std::string_view form, std::string_view grid, int row);
    // One tick of a timer that is enabled in the browser; throws when it is not.
    void tick(std::string_view form, std::string_view timer);
    // Ticks the timer until the browser stops it; returns the number of ticks. Throws after max.
    int tickUntilStopped(std::string_view form, std::string_view timer, int max = 10000);
    bool timerEnabled(std::string_view form, std::string_view timer) const;
    void closeBox(std::string_view form);
    // Answers the oldest open confirmation box: "yes", "no" or "closed".
    void answer(const std::string& answer);
    void resize(int width, int height);
    // Sends a file through the open upload window the way the client does: the bytes go to the
    // session's sink first, then the completion event.
    void upload(std::string_view form, std::string_view control, const std::string& fileName,
                const std::string& content);
    // Only the bytes, without the event; returns the token the event would carry.
    std::string receiveUpload(std::string_view form, std::string_view control, const std::string& fileName,
                              const std::string& content);
    void cancelUpload(std::string_view form, std::string_view control);

    // --- the protocol itself ---
    // Sends one event with the pending values; returns the answer as received.
    Json send(Json event);
    // Sends the last request again, as the client does when an answer was lost.
    Json resendLast();
    long seq() const noexcept { return seq_; }
    // Sends events the way the connections do (Session::answer, waiting for the reply) instead
    // of handling them on the calling thread; the application's I/O context must be running
    // (IoThreads).
    bool throughEventQueue = false;

private:
    void apply(const Json& answer);
    static std::string answerThroughQueue(Session& session, const EventRequest& request);
    void applyChange(const Json& op);
    void activateFront();
    const Element& find(std::string_view form, std::string_view name) const;
    const Element* findElement(int id) const;
    int formOf(int id) const;

    Application& app_;
    std::shared_ptr<Session> session_;
    std::map<int, Element> elements_;
    std::vector<int> zOrder_;  // shown dialogs, front last
    int page_ = 0;
    int lastFront_ = 0;
    bool pageActivated_ = false;
    Json pendingValues_ = Json::array();
    EventRequest lastRequest_;
    long seq_ = 0;
};

// The request of a click on a control, as the page would send it with that seq.
EventRequest clickRequest(const std::string& session, long seq, const Control& control);

}  // namespace ui::testing
