/*
 * Starts sessions, routes browser events to them and writes the pages and JSON texts sent back.
 * startSession makes a session together with its first answer, and bootstrapPage writes both into
 * the page, so the browser has that answer without asking for it. Later events pass through
 * readEvent, which finds the session, and answerEvent, which runs it and turns exceptions into
 * replies; handleEventBody does both in one call. The sessions live in sessions_, whose callbacks
 * reach the log and the uploads in tus_.
 */
#include "ui/application.hpp"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "ui/event_request.hpp"
#include "ui/random_hex.hpp"

namespace ui {

// Both kinds of quotes are escaped too, so the result fits in a quoted attribute value as well as
// between tags.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {
// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position and
// the loop would not end.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// JSON text placed inside a script element: "<" only occurs in strings, where \u003c means the
// same, so the text cannot end the element ("</script>", "<!--").
std::string scriptSafe(std::string jsonText) {
    replaceAll(jsonText, "<", "\\u003c");
    return jsonText;
}

std::string scriptSafeJson(const Json& j) { return scriptSafe(jsonText(j)); }
}  // namespace

// Callers pass plain text, since both values are escaped here; each marker is filled wherever the
// template repeats it.
std::string fillTemplate(const std::string& templ, const std::string& message, const std::string& url) {
    std::string out = templ;
    replaceAll(out, "[###message###]", escapeHtml(message));
    replaceAll(out, "[###url###]", escapeHtml(url));
    return out;
}

// Lets sessions take a quarter of the machine's memory at 256 KiB each: 8 GiB gives 2 GiB / 256
// KiB = 8192 sessions. Below 16 MiB of memory the floor of 16 applies, and 4096 is used when no
// MemTotal could be read.
std::size_t defaultMaxSessions() {
    // At least what one session may hold: an idle one measured 22.7 KiB, and one whose dialogs'
    // edits were all filled to their bounds 228 KiB (bench/run.sh, "filled session").
    constexpr std::size_t kSessionBound = 256 * 1024;
    std::size_t memKiB = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemTotal:") {
            meminfo >> memKiB;
            break;
        }
        // Drops the rest of the line, value and unit, so that the next read starts at the
        // following line's key.
        meminfo.ignore(1 << 12, '\n');
    }
    return memKiB ? std::max<std::size_t>(16, memKiB * 1024 / 4 / kSessionBound) : 4096;
}

Json widgetTexts(const ServerSettings& s) {
    // A prefix test, so "zh", "zh-CN" and "zh_TW" all choose Chinese and any other locale English.
    // The messages taken from the settings are sent as they are, whatever the locale.
    const bool zh = s.locale.rfind("zh", 0) == 0;
    return Json{{"yes", zh ? "是" : "Yes"},
                {"no", zh ? "否" : "No"},
                {"ok", zh ? "确定" : "OK"},
                {"unavailable", s.unavailableMessage},
                {"refused", zh ? "输入的内容过长或无法识别，服务器没有接受这次操作。"
                               : "The server did not take this input: it is too long or cannot be read."},
                {"connectionError", s.connectionErrorMessage},
                {"retrying", s.retryingMessage},
                {"uploadWaiting", zh ? "网络连接中断，恢复后继续上传…" : "Connection lost; the upload goes on once it is back..."}};
}

namespace {
// The client is one module (its modules joined at build time) and one style sheet, both under
// their versioned names: a page asks for each once, and a later visit for neither.
std::string clientHeadOf(const std::vector<EmbeddedFile>& client) {
    // Kept apart until the end so that the style sheet comes before the script whatever the order
    // of the embedded files; a file that is not found leaves its part empty.
    std::string style, entry;
    for (const auto& f : client) {
        const std::string url = escapeHtml("/~ui/" + versionedName(f));
        if (f.name == "client.css") style = "<link rel=\"stylesheet\" href=\"" + url + "\">\n";
        if (f.name == "client.js") entry = "<script type=\"module\" src=\"" + url + "\"></script>\n";
    }
    return style + entry;
}

// Opens the page's event socket while the client's script is still on its way (the client takes
// it over: transport.js); before the style sheet, which an inline script would wait for.
std::string earlySocketScript(const std::string& session) {
    // The session id goes in as a JSON string, which is also a valid script literal, and is then
    // encoded for the query. With ?transport=post in the page's address no socket is opened.
    return "<script>if (new URLSearchParams(location.search).get('transport') !== 'post') window.uiEarlySocket = "
           "new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + "
           "'/~ui/socket?session=' + encodeURIComponent(" + scriptSafeJson(Json(session)) + "));</script>\n";
}
}  // namespace

Application::Application(ServerSettings settings, ModuleFactory module, FormFactory mainForm)
    : settings_(std::move(settings)),
      contentTypes_(settings_.mimeTypes),
      clientHead_(clientHeadOf(ui_client())),
      log_(settings_.accessLog ? std::make_shared<AccessLog>() : nullptr),
      moduleFactory_(std::move(module)), formFactory_(std::move(mainForm)),
      io_(settings_.ioThreads), blocking_(settings_.blockingThreads),
      sessions_(SessionLimits{settings_.maxSessions, settings_.maxSessionsPerAddress, settings_.sessionTimeout,
                              settings_.idleTimeout, settings_.unspokenTimeout, settings_.terminateGrace},
                [log = log_](const Session& s, const char* why) {
                    // Holds its own reference to the log, so the log lives at least as long as
                    // this callback.
                    if (log) log->note("session " + std::to_string(s.serial()) + " " + why);
                },
                [this](const std::vector<std::shared_ptr<Session>>& gone) { tus_.dropSessions(gone); }),
      tus_(*this, TusUploads::Limits{settings_.resumableMaxSize, settings_.resumableExpiry}) {
    // libsodium returns 1 when it was initialised before, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    if (!settings_.tempFolder.empty()) {
        // Folders left by sessions of an earlier run go; each session makes its own again.
        std::filesystem::create_directories(settings_.tempFolder);
        // Removes everything in the folder, so it must belong to this server alone: a second one
        // sharing it would lose its sessions' files. An entry that cannot be removed is skipped
        // and does not stop the start.
        for (const auto& entry : std::filesystem::directory_iterator(settings_.tempFolder)) {
            std::error_code ec;
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

Application::~Application() {
    // Blocking work is joined before the sessions are cleared. Clearing them here in the body, and
    // not in the members' own destruction, means the callbacks of sessions_ still find tus_ and
    // the log alive.
    blocking_.join();
    sessions_.clear();
}

std::string Application::newSessionId() { return randomHex(16); }

// Returns the first cookie of exactly that name, cut at its first '=' only: from "a=1; b=x=y" the
// value of b is "x=y". A missing cookie and one with an empty value both give an empty string.
std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

// A key is taken from the cookie only while the session table knows it. Otherwise the result is
// empty, which makes startSession create a new key, so a browser cannot bring in one of its own
// making.
std::string Application::browserKeyOf(const std::string& cookies) const {
    std::string key = cookieValue(cookies, kBrowserCookie);
    return !key.empty() && sessions_.knowsBrowser(key) ? key : std::string();
}

Application::Started Application::startSession(std::string browserKey, std::string clientAddress) {
    // The place is reserved before any work is spent on the session, and before clientAddress is
    // moved into it. The session enters the table only after start() has returned, so one whose
    // start throws is never found there.
    SessionTable::Place place = sessions_.reserve(clientAddress);
    if (browserKey.empty()) browserKey = newSessionId();
    auto session = std::make_shared<Session>(*this, newSessionId(), std::move(browserKey), ++serials_,
                                             std::move(clientAddress));
    std::string answer = session->start();
    sessions_.add(std::move(place), session);
    if (log_) log_->note("session " + std::to_string(session->serial()) + " started");
    return Started{std::move(session), std::move(answer)};
}

// Carries a whole HTML page under "document" in place of the usual "changes"; the seq is echoed as
// in any other answer.
std::string Application::invalidSessionAnswer(long seq) const {
    Json answer{{"seq", seq},
                {"document", fillTemplate(settings_.invalidSessionTemplate, settings_.invalidSessionMessage, "/")}};
    return jsonText(answer);
}

// Callers test the session first: when it is null, reply holds what to send, a 400 for a body that
// cannot be parsed or a 200 with the invalid-session page. When it is set, the request is filled
// in and reply has no meaning.
ReadEvent Application::readEvent(std::string_view body, const std::shared_ptr<Session>& served) {
    EventRequest request;
    try {
        request = parseEventRequest(body);
    } catch (const ProtocolError& e) {
        return {nullptr, {}, EventReply::refused(400, e.what())};
    }
    const long seq = request.seq;
    const std::string& id = request.session;
    // A caller that already holds the session passes it as served and saves the lookup when the
    // ids match. If touch then fails, the session counts as gone and is not looked up again.
    auto found = served && served->id() == id ? (sessions_.touch(*served) ? served : nullptr) : findSession(id);
    if (!found) return {nullptr, {}, EventReply{200, invalidSessionAnswer(seq)}};
    // id refers into request, so it must not be used after this move.
    return {std::move(found), std::move(request), {}};
}

// Lets no exception out. The browser is told the text of a ProtocolError, as that concerns its own
// request; other failures go to standard error with the session's serial, not its id, and the
// browser only sees "internal error".
EventReply Application::answerEvent(Session& session, const EventRequest& request) {
    try {
        return EventReply{200, session.handle(request)};
    } catch (const ProtocolError& e) {
        return EventReply::refused(400, e.what());
    } catch (const std::exception& e) {
        std::cerr << "event of session " << session.serial() << " failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "event of session " << session.serial() << " failed: unknown exception" << std::endl;
    }
    return EventReply::refused(500, "internal error");
}

EventReply Application::handleEventBody(std::string_view body) {
    ReadEvent read = readEvent(body);
    if (!read.session) return std::move(read.reply);
    return answerEvent(*read.session, read.request);
}

std::string Application::exceptionPage(const std::string& message) const {
    return fillTemplate(settings_.exceptionTemplate, message, "/");
}

// Built from the settings alone, so it can be sent when no session could be made.
std::string Application::busyPage() const {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n<title>" +
           escapeHtml(settings_.title) + "</title>\n</head>\n<body>\n<p>" + escapeHtml(settings_.busyMessage) +
           "</p>\n</body>\n</html>\n";
}

std::string Application::bootstrapPage(const Started& started) const {
    const auto& s = settings_;
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"" + escapeHtml(s.charset) + "\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + escapeHtml(s.title) + "</title>\n";
    if (!s.favicon.empty()) html += "<link rel=\"icon\" href=\"" + escapeHtml(assetUrl(s.favicon)) + "\">\n";
    // Comes before clientHead_ because an inline script placed after the style sheet would wait
    // for it to load.
    html += earlySocketScript(started.session->id());
    html += clientHead_;
    // Deferred, so that the page is parsed and the client runs while they load (or revalidate).
    for (const auto& script : s.customFiles) html += "<script defer src=\"" + escapeHtml(script) + "\"></script>\n";
    html += "</head>\n<body>\n<div id=\"ui-loading\">" + escapeHtml(s.loadingMessage) + "</div>\n";
    Json boot{{"session", started.session->id()}, {"texts", widgetTexts(s)},
              {"config", {{"ajaxTimeoutMs", s.ajaxTimeout.count()}, {"maxEventBytes", kEventBodyLimit}}}};
    // The answer is text already: it goes in first, where Json would keep its key.
    std::string bootText = scriptSafeJson(boot);
    // Position 1 is just past the opening brace, and the trailing comma is valid because boot
    // always has keys: {"config":...} becomes {"answer":{...},"config":...}.
    bootText.insert(1, "\"answer\":" + scriptSafe(started.answer) + ",");
    html += "<script type=\"application/json\" id=\"ui-boot\">" + bootText + "</script>\n";
    html += "</body>\n</html>\n";
    return html;
}

// Gives an embedded file's URL its versioned name, under /~ui/ for the client's files and /~res/
// for the application's own. Any other URL, or a name that is not embedded, comes back unchanged,
// and resources may be null.
std::string Application::assetUrl(std::string_view url) const {
    auto versioned = [&](std::string_view prefix, const std::vector<EmbeddedFile>* files) -> std::optional<std::string> {
        if (!files || !url.starts_with(prefix)) return std::nullopt;
        const EmbeddedFile* f = findEmbedded(*files, url.substr(prefix.size()));
        if (!f) return std::nullopt;
        return std::string(prefix) + versionedName(*f);
    };
    if (auto v = versioned("/~ui/", &ui_client())) return *v;
    if (auto v = versioned("/~res/", settings_.resources)) return *v;
    return std::string(url);
}

}  // namespace ui
