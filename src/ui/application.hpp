#pragma once
// The application as the layer sees it: its settings, how to build a session's module and
// main page, and the sessions alive. Knows nothing of HTTP; the HTTP server and the test
// driver both talk to it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ui/access_log.hpp"
#include "ui/content_types.hpp"
#include "ui/embedded.hpp"
#include "ui/session.hpp"
#include "ui/session_table.hpp"
#include "ui/static_files.hpp"
#include "ui/blocking_pool.hpp"
#include "ui/io_contexts.hpp"
#include "ui/tus.hpp"

namespace ui {

// The most sessions this machine can keep: a quarter of its memory at the most one session may
// hold (ARCHITECTURE.md, "What one session may hold").
std::size_t defaultMaxSessions();

// What the application says of a static file asked for: whether it goes to the asker, and the
// name a download saves it under (empty: the one in its URL).
struct StaticDecision {
    bool allowed = false;
    std::string downloadName;
};

// What a readiness check found: ready, or what fails (shown) and why (for the log only, as it
// may name addresses and the database's own words).
struct Readiness {
    bool ready = true;
    std::string failing;  // what fails, e.g. "database"
    std::string reason;   // a short word for the answer, e.g. "unavailable"
    std::string details;  // for the log
};

struct ServerSettings {
    int port = 80;
    std::string title;
    std::string charset = "UTF-8";
    std::string locale = "zh_CN";
    // How long a signed-in session lives without an event.
    std::chrono::milliseconds sessionTimeout{60000000};
    // A session not signed in goes this long after its last event (an open page's clock ticks
    // each second), or this long after it was made when it never sent one (a browser sends its
    // first at once; a page fetched by something else never does).
    std::chrono::milliseconds idleTimeout{600000};
    std::chrono::milliseconds unspokenTimeout{120000};
    // Past this many sessions, or this many not signed in from one client address, the one idle
    // longest that is not signed in is ended for a new page; when none can be, the new page gets
    // the busy page.
    std::size_t maxSessions = defaultMaxSessions();
    std::size_t maxSessionsPerAddress = 200;
    std::string busyMessage = "服务器繁忙，请稍后再试";
    std::chrono::milliseconds ajaxTimeout{30000000};
    std::filesystem::path tempFolder;           // one folder per session below it
    // Where uploads go as they arrive; empty keeps each in a file of its session's folder.
    UploadSinkFactory uploadSinks;
    std::vector<std::string> customFiles;       // scripts every page loads
    std::string favicon;                        // URL of the site icon
    std::string loadingMessage;
    std::string unavailableMessage;
    std::string terminateMessage;
    std::string invalidSessionMessage;
    std::string connectionErrorMessage = "Connection Error";
    std::string retryingMessage = "Retrying...";
    // Page templates: "[###message###]" is the message, "[###url###]" the start address.
    std::string terminateTemplate;
    std::string invalidSessionTemplate;
    std::string exceptionTemplate;
    std::vector<StaticMount> mounts;
    // The system's table of content types by extension, read at start.
    std::filesystem::path mimeTypes = "/etc/mime.types";
    // Decides whether a found static file may go to a request from the browser of that key (empty
    // when it sent none), and the name a download saves it under; empty lets every file go under
    // the name in its URL. A refused file gets the same 404 as a missing one.
    std::function<StaticDecision(const StaticLookup& file, const std::string& browserKey)> staticAccess;
    // The same decision when the application can give it from memory, asked on the I/O thread
    // first; nothing sends the question to staticAccess on the blocking pool. Empty: always there.
    std::function<std::optional<StaticDecision>(const StaticLookup& file, const std::string& browserKey)> staticAccessAtOnce;
    // The application's pictures, served under /~res/.
    const std::vector<EmbeddedFile>* resources = nullptr;
    // How long an ended session stays to answer with its end page.
    std::chrono::milliseconds terminateGrace{2000};
    // The threads of the pool for blocking work (events whose handlers wait, access checks that
    // ask the database, the health probe, new pages, reaping). Fixed: they never grow.
    unsigned blockingThreads = 8;
    // The I/O threads (one context each) that run the connections and the sessions' events.
    unsigned ioThreads = 2;
    // Open connections at most; 0 derives it from the descriptor limit. Past it the connections
    // idle longest between requests are closed, or the new one when none is idle.
    std::size_t maxConnections = 0;
    // Peers whose X-Forwarded-For names the client (a reverse proxy in front of the server).
    std::vector<std::string> trustedProxies;
    // permessage-deflate on the event socket: answers are JSON and a long listing shrinks to about
    // a third. The window and memory level bound the compressor's state per socket; each message
    // is compressed on its own (no context kept between messages), so an answer never shrinks
    // against what an earlier one said.
    struct SocketCompression {
        bool enabled = true;
        int windowBits = 12;  // a 4 KiB window (9..15)
        int memLevel = 4;     // 1..9
        int level = 6;        // 0..9
    } socketCompression;
    // An event socket that has sent nothing, not even a ping or pong, for this long is taken
    // for dead and closed. A page's clock sends an event every second while the page is open.
    std::chrono::milliseconds socketIdleTimeout{120000};
    // Whether the server writes its access log (requests, upgrades, sessions) on standard output.
    bool accessLog = true;
    // Whether what the server depends on (its database) answers. GET /~ready asks it on the
    // blocking pool; without it the server counts as ready. GET /~health (liveness) never asks it.
    std::function<Readiness()> readiness;
    // Origins besides the request's own whose pages may open an event socket (a proxy in front
    // that rewrites the Host): "https://disk.example.org".
    std::vector<std::string> allowedOrigins;
    // Resumable uploads: the largest one, and how long an unfinished one waits for its next bytes.
    std::uint64_t resumableMaxSize = std::uint64_t(1) << 40;
    std::chrono::seconds resumableExpiry{24 * 3600};
};

// An event request read from its body: the session it names with the request for it, or, when
// there is no session to hand it to, the reply (400 for a malformed request, the invalid-session
// page for an unknown session).
struct ReadEvent {
    std::shared_ptr<Session> session;
    EventRequest request;
    EventReply reply;
};

// The words of the browser-side widgets in a locale (是 / 否 in zh_CN).
Json widgetTexts(const ServerSettings& s);
// A template with its placeholders replaced; the message is HTML-escaped.
std::string fillTemplate(const std::string& templ, const std::string& message, const std::string& url);
std::string escapeHtml(std::string_view text);
// The value of one cookie in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

class Application {
public:
    using ModuleFactory = std::function<std::unique_ptr<SessionModule>(Session&)>;
    using FormFactory = std::function<std::unique_ptr<Form>(Session&)>;

    Application(ServerSettings settings, ModuleFactory module, FormFactory mainForm);
    ~Application();

    const ServerSettings& settings() const noexcept { return settings_; }
    std::unique_ptr<SessionModule> makeModule(Session& s) const { return moduleFactory_(s); }
    std::unique_ptr<Form> makeMainForm(Session& s) const { return formFactory_(s); }

    // A new session with its page built; the answer (its JSON text) describes the whole page.
    // Throws when building fails (the caller shows the exception page).
    struct Started {
        std::shared_ptr<Session> session;
        std::string answer;
    };
    // browserKey ties the sessions of one browser together (a cookie of the layer's); empty
    // makes a new one. clientAddress is where the page was asked from. Throws ServerBusy when the
    // table has no room and none can be made, or once shutDown() was called.
    Started startSession(std::string browserKey = {}, std::string clientAddress = {});
    // The browser key of a Cookie header when it is one this server issued to a session still
    // alive; empty otherwise (a key a client made up is never adopted).
    std::string browserKeyOf(const std::string& cookies) const;
    static constexpr const char* kBrowserCookie = "ui_browser";
    // The session of that id, touched (it has spoken); nullptr when unknown, expired, ended
    // past its grace, or the server is shutting down.
    std::shared_ptr<Session> findSession(const std::string& id) { return sessions_.find(id); }
    // The invalid-session page, as the answer to an event naming an unknown session.
    std::string invalidSessionAnswer(long seq) const;
    // The two steps of an event request: reading its body and finding its session (any thread),
    // then handling it in that session (on the session's strand). An event socket names the
    // session it serves, which is then touched as it is, without a look-up by id.
    ReadEvent readEvent(std::string_view body, const std::shared_ptr<Session>& served = nullptr);
    static EventReply answerEvent(Session& session, const EventRequest& request);
    // Both steps in turn on the calling thread.
    EventReply handleEventBody(std::string_view body);
    // The address of a file compiled in ("/~ui/x.js", "/~res/x.svg") under its versioned name,
    // which browsers keep for good; any other address as it is.
    std::string assetUrl(std::string_view url) const;
    // The bootstrap HTML page of a started session.
    std::string bootstrapPage(const Started& started) const;
    std::string exceptionPage(const std::string& message) const;
    // The short page a new visitor gets while the server is busy (503).
    std::string busyPage() const;

    // Drops sessions idle past their timeout and ended ones past their grace (returns how many),
    // and the resumable uploads whose window closed or which expired.
    std::size_t reap(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        const std::size_t gone = sessions_.reap(now);
        tus_.sweep();
        return gone;
    }
    std::size_t sessionCount() const { return sessions_.size(); }
    // The sessions alive.
    SessionTable& sessions() noexcept { return sessions_; }

    // The I/O threads run these contexts, one each: the connections, and the sessions' strands,
    // so that an event is answered on the thread that read it.
    IoContexts& io() noexcept { return io_; }
    // Work that may wait runs here, never on the I/O threads.
    BlockingPool& blockingPool() noexcept { return blocking_; }
    // The resumable uploads in progress (/~ui/tus).
    TusUploads& tusUploads() noexcept { return tus_; }
    // Content types of static files; text files' charsets are remembered here.
    ContentTypes& contentTypes() noexcept { return contentTypes_; }
    // The access log; null when the settings turned it off.
    const std::shared_ptr<AccessLog>& accessLog() const noexcept { return log_; }

    // From now on no session starts and no event reaches a session; what runs goes on.
    void shutDown() { sessions_.shutDown(); }
    // Drops every session now (after the blocking pool is done).
    void endSessions() { sessions_.clear(); }

private:
    std::string newSessionId();

    ServerSettings settings_;
    ContentTypes contentTypes_;
    // The page's head for the client: its style sheet and modules under their versioned names,
    // an import map from each module's plain address (what the modules import) to its versioned
    // one, and every module preloaded so that a first load has no chain of imports.
    std::string clientHead_;
    std::shared_ptr<AccessLog> log_;
    ModuleFactory moduleFactory_;
    FormFactory formFactory_;
    // Before the sessions: they go first, and their strands are these contexts'.
    IoContexts io_;
    BlockingPool blocking_;
    std::atomic<std::uint64_t> serials_{0};  // the log names sessions by these, never by their ids
    SessionTable sessions_;
    // Last: its uploads go before the sessions and workers they use.
    TusUploads tus_;
};

}  // namespace ui
