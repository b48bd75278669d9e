#include "ui/application.hpp"

#include <sodium.h>

#include <stdexcept>

namespace ui {

const EmbeddedFile* findEmbedded(const std::vector<EmbeddedFile>& files, std::string_view name) {
    for (const auto& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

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
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// JSON placed inside a script element: "<" only occurs in strings, where \u003c means the same.
std::string scriptSafeJson(const Json& j) {
    std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    replaceAll(text, "<", "\\u003c");
    return text;
}
}  // namespace

std::string fillTemplate(const std::string& templ, const std::string& message, const std::string& url) {
    std::string out = templ;
    replaceAll(out, "[###message###]", escapeHtml(message));
    replaceAll(out, "[###url###]", escapeHtml(url));
    return out;
}

Json widgetTexts(const ServerSettings& s) {
    const bool zh = s.locale.rfind("zh", 0) == 0;
    return Json{{"yes", zh ? "是" : "Yes"},
                {"no", zh ? "否" : "No"},
                {"ok", zh ? "确定" : "OK"},
                {"unavailable", s.unavailableMessage},
                {"connectionError", s.connectionErrorMessage},
                {"retrying", s.retryingMessage},
                {"ajaxTimeout", s.ajaxTimeout.count()}};
}

Application::Application(ServerSettings settings, ModuleFactory module, FormFactory mainForm)
    : settings_(std::move(settings)), moduleFactory_(std::move(module)), formFactory_(std::move(mainForm)),
      workers_(settings_.workerThreads) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    if (!settings_.tempFolder.empty()) {
        // Folders left by sessions of an earlier run go; each session makes its own again.
        std::filesystem::create_directories(settings_.tempFolder);
        for (const auto& entry : std::filesystem::directory_iterator(settings_.tempFolder)) {
            std::error_code ec;
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

Application::~Application() {
    workers_.join();
    std::map<std::string, Entry> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(sessions_);
    }
}

std::string Application::newSessionId() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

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

std::string Application::browserKeyOf(const std::string& cookies) const {
    std::string key = cookieValue(cookies, kBrowserCookie);
    if (key.empty()) return key;
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : sessions_)
        if (e.session->browserKey() == key) return key;
    return {};
}

Application::Started Application::startSession(std::string browserKey) {
    if (browserKey.empty()) browserKey = newSessionId();
    auto session = std::make_shared<Session>(*this, newSessionId(), std::move(browserKey));
    Json answer = session->start();
    {
        std::lock_guard lock(mutex_);
        sessions_[session->id()] = Entry{session, std::chrono::steady_clock::now(), std::nullopt};
    }
    return Started{std::move(session), std::move(answer)};
}

std::shared_ptr<Session> Application::findSession(const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    Entry& e = it->second;
    if (e.endedAt && now - *e.endedAt > settings_.terminateGrace) return nullptr;
    if (now - e.lastUse > settings_.sessionTimeout) return nullptr;
    e.lastUse = now;
    return e.session;
}

void Application::noteTerminated(const Session& s) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(s.id());
    if (it != sessions_.end()) it->second.endedAt = std::chrono::steady_clock::now();
}

std::size_t Application::reap(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Session>> gone;  // torn down outside the lock
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const Entry& e = it->second;
            const bool ended = e.endedAt && now - *e.endedAt > settings_.terminateGrace;
            if (ended || now - e.lastUse > settings_.sessionTimeout) {
                gone.push_back(std::move(it->second.session));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return gone.size();
}

std::size_t Application::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::string Application::invalidSessionAnswer(long seq) const {
    Json answer{{"seq", seq},
                {"document", fillTemplate(settings_.invalidSessionTemplate, settings_.invalidSessionMessage, "/")}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Application::exceptionPage(const std::string& message) const {
    return fillTemplate(settings_.exceptionTemplate, message, "/");
}

std::string Application::bootstrapPage(const Started& started) const {
    const auto& s = settings_;
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"" + escapeHtml(s.charset) + "\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + escapeHtml(s.title) + "</title>\n";
    if (!s.favicon.empty()) html += "<link rel=\"icon\" href=\"" + escapeHtml(s.favicon) + "\">\n";
    html += "<link rel=\"stylesheet\" href=\"/~ui/client.css\">\n";
    for (const auto& script : s.customFiles) html += "<script src=\"" + escapeHtml(script) + "\"></script>\n";
    html += "</head>\n<body>\n<div id=\"ui-loading\">" + escapeHtml(s.loadingMessage) + "</div>\n";
    Json boot{{"session", started.session->id()}, {"texts", widgetTexts(s)}, {"answer", started.answer}};
    html += "<script type=\"application/json\" id=\"ui-boot\">" + scriptSafeJson(boot) + "</script>\n";
    html += "<script src=\"/~ui/client.js\"></script>\n</body>\n</html>\n";
    return html;
}

}  // namespace ui
