#include "ui/http_connection.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "ui/access_log.hpp"
#include "ui/compression.hpp"
#include "ui/event_relay.hpp"
#include "ui/event_socket.hpp"
#include "ui/origin.hpp"


namespace ui {

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
// An upload's body goes to its sink in pieces of this size; the first read of a piece takes
// kFirstUploadRead, and its buffer doubles as it fills.
constexpr std::size_t kUploadPiece = 1 << 20;
constexpr std::size_t kFirstUploadRead = 64 << 10;
// An upload reads at most this much in a row before the other connections of its thread run.
constexpr std::size_t kUploadTurn = 16 * 1024 * 1024;
// A resumable upload's client that sends nothing for this long has paused (see watchForPause).
constexpr auto kPause = std::chrono::milliseconds(20);
// A connection keeps the full piece buffers of the body it received for this long, for the next
// request's body: a resumable upload's next PATCH comes right after the answer to the last, and
// making and filling new buffers for each PATCH slowed its first megabyte several times over.
constexpr auto kKeepPieces = std::chrono::seconds(1);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kReadTimeout = std::chrono::seconds(60);

std::string_view targetPath(std::string_view target) {
    auto q = target.find_first_of("?#");
    return q == std::string_view::npos ? target : target.substr(0, q);
}

// The client's file name as sent (percent-encoded so that any character survives a header).
std::string clientFileName(std::string_view header) {
    return percentDecode(header).value_or(std::string(header));
}

std::string headerValue(const http::request_header<>& h, std::string_view name) {
    auto it = h.find(beast::string_view(name.data(), name.size()));
    return it == h.end() ? std::string() : std::string(it->value());
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// All the values of a request's field, joined as one list.
std::string joinedField(const http::request_header<>& h, http::field name) {
    std::string out;
    const auto range = h.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (!out.empty()) out += ", ";
        out.append(it->value().data(), it->value().size());
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What is wrong with the framing of a request whose header parsed: a body length we would
// misread (so the rest would pass for another request), or a header HTTP/1.1 requires.
struct FramingFault {
    http::status status;
    const char* reason;
};
std::optional<FramingFault> framingFault(const http::request_header<>& h) {
    if (h.version() != 10 && h.version() != 11)
        return FramingFault{http::status::http_version_not_supported, "HTTP version not supported"};
    const auto codings = h.equal_range(http::field::transfer_encoding);
    const auto codingCount = std::distance(codings.first, codings.second);
    if (codingCount > 0) {
        const auto value = codings.first->value();
        const std::string_view coding = trimmed(std::string_view(value.data(), value.size()));
        const bool loneChunked = codingCount == 1 && beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
        if (!loneChunked) return FramingFault{http::status::not_implemented, "unsupported transfer encoding"};
        if (h.count(http::field::content_length) > 0)
            return FramingFault{http::status::bad_request, "both Content-Length and Transfer-Encoding"};
    }
    const auto hosts = h.count(http::field::host);
    if (hosts > 1 || (h.version() == 11 && hosts == 0)) return FramingFault{http::status::bad_request, "bad Host header"};
    return std::nullopt;
}

// Parse errors that came from the client's bytes (rather than from the connection ending).
bool isMalformed(beast::error_code ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

// Whether a header that overflowed belongs to an upload: the parser has its request line when
// that came in an earlier piece, else the line is still in the buffer.
bool isUploadStart(const http::request_header<>& partial, const beast::flat_buffer& buffer) {
    if (partial.method() == http::verb::post && targetPath(std::string_view(partial.target().data(), partial.target().size())) == "/~ui/upload")
        return true;
    constexpr std::string_view line = "POST /~ui/upload";
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    return data.substr(0, line.size()) == line;
}
}  // namespace

std::string clientAddressOf(const std::string& peer, const std::vector<std::string>& forwardedFor,
                            const std::vector<std::string>& trustedProxies) {
    boost::system::error_code ec;
    const auto peerAddress = boost::asio::ip::make_address(peer, ec);
    if (ec) return peer;
    bool trusted = false;
    for (const auto& proxy : trustedProxies) {
        const auto a = boost::asio::ip::make_address(proxy, ec);
        if (!ec && a == peerAddress) trusted = true;
    }
    if (!trusted) return peer;
    // The proxy appends the address it saw last; what comes before it came from the client.
    for (auto it = forwardedFor.rbegin(); it != forwardedFor.rend(); ++it) {
        std::string_view list = *it;
        const auto comma = list.rfind(',');
        const std::string hop(trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1)));
        if (hop.empty()) {
            if (comma == std::string_view::npos) continue;  // an empty field: look at the one before
            return peer;
        }
        const auto a = boost::asio::ip::make_address(hop, ec);
        return ec ? peer : a.to_string();
    }
    return peer;
}

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, Application& app,
                               std::shared_ptr<ConnectionRegistry> registry)
    : stream_(std::move(socket)),
      executor_(stream_.get_executor()),
      app_(app),
      registry_(std::move(registry)),
      sendTimer_(executor_),
      pauseTimer_(executor_),
      keptTimer_(executor_) {}

HttpConnection::~HttpConnection() { registry_->leave(this); }

void HttpConnection::start() {
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->safely([&] { self->readHeader(); }); });
}

void HttpConnection::shed() {
    boost::asio::post(executor_, [self = shared_from_this()] {
        if (self->upgraded_) return;
        self->shed_ = true;
        // A connection waiting for a request has no answer to lose; a busy one closes after it.
        if (!self->parser_ || !self->parser_->is_header_done()) self->safely([&] { self->shutdown(); });
    });
}

template <class F>
void HttpConnection::safely(F&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

void HttpConnection::fail(const char* what) noexcept {
    try {
        std::string request = "between requests";
        if (parser_ && parser_->is_header_done()) {
            const auto& req = parser_->get();
            request = std::string(req.method_string()) + " " +
                      std::string(targetPath(std::string_view(req.target().data(), req.target().size())));
        }
        std::cerr << "http connection failed (" << request << "): " << what << std::endl;
    } catch (...) {
    }
    state_.emplace<Waiting>();  // an unfinished upload's file goes with its receiver
    try {
        if (answering_ || !parser_) return shutdown();
        keepAlive_ = false;
        sendString(http::status::internal_server_error, "text/plain; charset=utf-8", "Internal Server Error", true);
    } catch (...) {
        beast::error_code ec;
        stream_.socket().close(ec);
    }
}

void HttpConnection::readHeader() {
    if (shed_) return shutdown();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The parser checks a declared length against its limit while reading the header, so the
    // limit is lifted here and each route enforces its own. Boost 1.74 refuses every body when
    // the limit is boost::none (it compares with an empty optional): "none" is the largest value.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    state_.emplace<Waiting>();
    answering_ = false;
    continueSent_ = false;
    registry_->idle(this);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] { self->onHeader(ec); });
    });
}

void HttpConnection::onHeader(beast::error_code ec) {
    registry_->busy(this);
    // A connection that ends before a request began is nobody's request.
    if (!ec || isMalformed(ec) || ec == http::error::header_limit) recordRequest();
    if (ec) return refuseHeader(ec);
    keepAlive_ = parser_->get().keep_alive();
    if (auto fault = framingFault(parser_->get())) {
        // The body cannot be told from what follows it: nothing more is read on this connection.
        keepAlive_ = false;
        return sendString(fault->status, "text/plain; charset=utf-8", fault->reason, true);
    }
    route();
}

// A header that did not parse is answered where the client is still there to read it.
void HttpConnection::refuseHeader(beast::error_code ec) {
    keepAlive_ = false;
    if (ec == http::error::header_limit) {
        // In an upload only the file name can grow this long; the browser shows the reason.
        if (isUploadStart(parser_->get(), buffer_))
            return sendString(http::status::request_header_fields_too_large, "application/json", errorText("文件名过长"), true);
        return sendString(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                          "request header too large", true);
    }
    if (isMalformed(ec)) return sendString(http::status::bad_request, "text/plain; charset=utf-8", "malformed request", true);
    shutdown();
}

void HttpConnection::recordRequest() {
    if (!app_.accessLog()) return;
    const auto& req = parser_->get();
    auto record = std::make_shared<RequestRecord>();
    record->address = clientAddress();
    const auto method = req.method_string();
    record->method = method.empty() ? "-" : std::string(method);
    record->path = std::string(targetPath(std::string_view(req.target().data(), req.target().size())));
    record->version = req.version() == 10 ? 10 : 11;
    record->referer = headerValue(req, "Referer");
    record->userAgent = headerValue(req, "User-Agent");
    record_ = std::move(record);
}

void HttpConnection::logAnswer(unsigned status, std::uint64_t bytes) noexcept {
    if (!record_) return;
    try {
        if (const auto& log = app_.accessLog()) log->request(*record_, status, bytes);
    } catch (...) {
        // A line that cannot be made is lost; the answer is not.
    }
    record_.reset();
}

std::string HttpConnection::clientAddress() const {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (ec) return {};
    std::vector<std::string> forwarded;
    const auto fields = parser_->get().equal_range("X-Forwarded-For");
    for (auto it = fields.first; it != fields.second; ++it) forwarded.emplace_back(it->value());
    return clientAddressOf(peer.address().to_string(), forwarded, app_.settings().trustedProxies);
}

const HttpConnection::Route HttpConnection::kRoutes[] = {
    {kPost, Match::Exact, "/~ui/event", &HttpConnection::readSmallBody},
    {kPost, Match::Exact, "/~ui/upload", &HttpConnection::beginUpload},
    {kAny, Match::Exact, "/~ui/tus", &HttpConnection::routeTus},
    {kAny, Match::Prefix, "/~ui/tus/", &HttpConnection::routeTus},
    {kRead, Match::Exact, "/", &HttpConnection::handleNewSession},
    {kRead, Match::Exact, "/~ui/socket", &HttpConnection::upgradeToSocket},
    {kRead, Match::Prefix, "/~ui/", &HttpConnection::serveClientFile},
    {kRead, Match::Prefix, "/~res/", &HttpConnection::serveResource},
    {kRead, Match::Exact, "/~health", &HttpConnection::answerLiveness},
    {kRead, Match::Exact, "/~ready", &HttpConnection::answerReadiness},
    {kRead, Match::Prefix, "/", &HttpConnection::serveMounted},
};

namespace {
unsigned methodBit(http::verb v) {
    switch (v) {
        case http::verb::get: return 1;
        case http::verb::head: return 2;
        case http::verb::post: return 4;
        case http::verb::put: return 8;
        case http::verb::patch: return 16;
        case http::verb::delete_: return 32;
        case http::verb::options: return 64;
        default: return 0;
    }
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && beast::iequals(beast::string_view(s.data(), prefix.size()),
                                                       beast::string_view(prefix.data(), prefix.size()));
}
}  // namespace

std::string_view HttpConnection::requestTarget() const {
    const auto& t = parser_->get().target();
    std::string_view target(t.data(), t.size());
    // An absolute-form target names this server (we are no proxy): what follows its authority is the path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!startsWithNoCase(target, scheme)) continue;
        const auto path = target.find_first_of("/?#", scheme.size());
        // No path ("http://h", "http://h?q") is the root; the root takes no query.
        if (path == std::string_view::npos || target[path] != '/') return "/";
        return target.substr(path);
    }
    return target;
}

void HttpConnection::route() {
    const auto& req = parser_->get();
    const std::string_view path = targetPath(requestTarget());
    const unsigned method = methodBit(req.method());
    for (const Route& r : kRoutes) {
        const bool matches = r.match == Match::Exact ? path == r.path : path.rfind(r.path, 0) == 0;
        if (!matches || !(r.methods & method)) continue;
        if ((method & kRead) && !parser_->is_done()) {  // a GET with a body is not something a browser sends
            keepAlive_ = false;
            return sendError(http::status::bad_request);
        }
        return (this->*r.answer)();
    }
    // The body, if any, is not read: nothing more can be read on this connection.
    keepAlive_ = false;
    sendError(http::status::method_not_allowed);
}

void HttpConnection::serveClientFile() {
    const std::string_view name = targetPath(requestTarget()).substr(5);
    if (auto* f = findVersioned(ui_client(), name)) return serveEmbedded(*f, true);
    if (auto* f = findEmbedded(ui_client(), name)) return serveEmbedded(*f, false);
    sendError(http::status::not_found);
}

void HttpConnection::serveResource() {
    const auto* resources = app_.settings().resources;
    if (!resources) return serveMounted();
    const std::string_view name = targetPath(requestTarget()).substr(6);
    if (auto* f = findVersioned(*resources, name)) return serveEmbedded(*f, true);
    if (auto* f = findEmbedded(*resources, name)) return serveEmbedded(*f, false);
    sendError(http::status::not_found);
}

void HttpConnection::serveMounted() {
    const auto& req = parser_->get();
    StaticLookup found = lookupStatic(app_.settings().mounts, requestTarget());
    if (found.kind != StaticLookup::Kind::Found) return sendError(http::status::not_found);
    const auto& settings = app_.settings();
    if (!settings.staticAccess) return serveStatic(found, {});
    // Most fetches are decided from memory; only those that need the database cost a trip to
    // the blocking pool and back.
    if (settings.staticAccessAtOnce) {
        if (auto decided = settings.staticAccessAtOnce(found, app_.browserKeyOf(headerValue(req, "Cookie"))))
            return decided->allowed ? serveStatic(found, decided->downloadName) : sendError(http::status::not_found);
    }
    decideStaticAccess(std::move(found));
}

// Whether the asker may have the file is the application's to say, and it may ask its
// database: that runs on the blocking pool, and the answer goes on here.
void HttpConnection::decideStaticAccess(StaticLookup found) {
    app_.blockingPool().post([self = shared_from_this(), found = std::move(found),
                                       cookies = headerValue(parser_->get(), "Cookie")]() mutable {
        StaticDecision decided;
        std::string failure;
        try {
            decided = self->app_.settings().staticAccess(found, self->app_.browserKeyOf(cookies));
        } catch (const std::exception& e) {
            failure = std::string("static access check failed: ") + e.what();
        }
        boost::asio::post(self->executor_, [self, found = std::move(found), decided = std::move(decided),
                                            failure = std::move(failure)] {
            self->safely([&] {
                if (!failure.empty()) throw std::runtime_error(failure);
                if (decided.allowed) return self->serveStatic(found, decided.downloadName);
                self->sendError(http::status::not_found);
            });
        });
    });
}

// Liveness, the front's question "does this process serve its sessions?": answered here on the
// I/O thread, which runs the sessions' events, asking nothing of the database or the blocking
// pool (a pool whose threads wait for a locked database still leaves the process serving).
void HttpConnection::answerLiveness() {
    sendString(http::status::ok, "application/json", R"({"status":"ok"})");
}

// Readiness, the operator's question "can it do its work?": the application's hook, on the
// blocking pool (it may ask the database). A failure is answered with what fails in a word; the
// hook writes the details to the log.
void HttpConnection::answerReadiness() {
    app_.blockingPool().post([self = shared_from_this()] {
        Readiness found;
        if (const auto& check = self->app_.settings().readiness) {
            try {
                found = check();
            } catch (const std::exception& e) {
                std::cerr << "readiness check failed: " << e.what() << std::endl;
                found = {false, "check", "failed", e.what()};
            }
        }
        const http::status status = found.ready ? http::status::ok : http::status::service_unavailable;
        const Json body = found.ready ? Json{{"status", "ready"}} : Json{{"status", "unready"}, {found.failing, found.reason}};
        boost::asio::post(self->executor_, [self, status, text = jsonText(body)]() mutable {
            self->safely([&] { self->sendString(status, "application/json", std::move(text)); });
        });
    });
}

// ---- events ---------------------------------------------------------------------------------

void HttpConnection::readSmallBody() {
    if (auto len = parser_->content_length(); len && *len > kEventBodyLimit) {
        keepAlive_ = false;
        return sendError(http::status::payload_too_large);
    }
    auto* event = std::get_if<EventBody>(&state_);
    if (!event) event = &state_.emplace<EventBody>();
    if (parser_->is_done()) return handleEvent();
    if (!continueSent_) return continueThen([this] { readSmallBody(); });
    event->chunk.resize(16 * 1024);
    auto& body = parser_->get().body();
    body.data = event->chunk.data();
    body.size = event->chunk.size();
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->safely([&] { self->onSmallBody(ec, n); });
    });
}

void HttpConnection::onSmallBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
        if (!isMalformed(ec)) return shutdown();
        keepAlive_ = false;
        return sendString(http::status::bad_request, "text/plain; charset=utf-8", "malformed body", true);
    }
    auto& event = std::get<EventBody>(state_);
    event.text.append(event.chunk.data(), event.chunk.size() - parser_->get().body().size);
    if (event.text.size() > kEventBodyLimit) {
        keepAlive_ = false;
        return sendError(http::status::payload_too_large);
    }
    if (!parser_->is_done()) return readSmallBody();
    handleEvent();
}

void HttpConnection::handleEvent() {
    ReadEvent read = app_.readEvent(std::get<EventBody>(state_).text);
    state_.emplace<Waiting>();
    if (!read.session) return sendEventReply(read.reply);
    answerOnStrand(std::move(read), executor_, [self = shared_from_this()](EventReply reply) {
        self->safely([&] { self->sendEventReply(reply); });
    });
}

void HttpConnection::sendEventReply(const EventReply& reply) {
    sendString(static_cast<http::status>(reply.status), "application/json", reply.body);
}

void HttpConnection::handleNewSession() {
    const bool gzip = acceptsCoding(joinedField(parser_->get(), http::field::accept_encoding), Coding::Gzip);
    app_.blockingPool().post([self = shared_from_this(), cookies = headerValue(parser_->get(), "Cookie"),
                                       address = clientAddress(), gzip] {
        http::status status = http::status::ok;
        std::string page, cookie, sessionId;
        try {
            auto started = self->app_.startSession(self->app_.browserKeyOf(cookies), address);
            // The browser's key lets the files folder know who asks; script never reads it.
            cookie = std::string(Application::kBrowserCookie) + "=" + started.session->browserKey() +
                     "; Path=/; HttpOnly; SameSite=Lax";
            page = self->app_.bootstrapPage(started);
            sessionId = started.session->id();
        } catch (const ServerBusy&) {
            status = http::status::service_unavailable;
            page = self->app_.busyPage();
        } catch (const std::exception& e) {
            status = http::status::internal_server_error;
            page = self->app_.exceptionPage(e.what());
        }
        // The page holds its session's id beside the titles of files others shared: the id is
        // compressed apart, so the size says nothing of it.
        if (gzip) page = gzipKeepingApart(page, sessionId);
        boost::asio::post(self->executor_, [self, status, page = std::move(page), cookie, gzip]() mutable {
            self->safely([&] { self->sendString(status, "text/html; charset=utf-8", std::move(page), false, cookie, gzip); });
        });
    });
}

namespace {
// The value of one field of a query string ("a=1&session=…"), percent-decoded; empty when absent.
std::string queryValue(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = field.find('=');
        if (eq != std::string_view::npos && field.substr(0, eq) == name) return percentDecode(field.substr(eq + 1)).value_or("");
    }
    return {};
}
}  // namespace

void HttpConnection::upgradeToSocket() {
    const auto& req = parser_->get();
    const std::string_view target = requestTarget();
    if (!boost::beast::websocket::is_upgrade(req)) return sendError(http::status::bad_request);
    // Only the browser the session was made for may carry its events over a socket.
    auto session = app_.findSession(queryValue(target, "session"));
    if (!session || !session->isBrowser(cookieValue(headerValue(req, "Cookie"), Application::kBrowserCookie)))
        return sendError(http::status::forbidden);
    // A page of another site gets no socket, even with the browser's cookie.
    if (!originAllowed(headerValue(req, "Origin"), headerValue(req, "Host"), app_.settings().allowedOrigins))
        return sendError(http::status::forbidden);
    EventSocket::Upgrade upgrade(req.base());
    auto socket = std::make_shared<EventSocket>(std::move(stream_), app_, registry_, app_.accessLog(), session);
    upgraded_ = true;
    registry_->replace(this, socket);
    socket->start(std::move(upgrade), std::move(record_));
}

// A client that sends Expect: 100-continue waits for this line before its body; one that does
// not is answered as before. Sent only once the request is known to be taken, so a refusal goes
// out as the final answer instead.
template <class F>
void HttpConnection::continueThen(F next) {
    const auto& req = parser_->get();
    const auto expect = req.find(http::field::expect);
    const bool asked = expect != req.end() && req.version() >= 11 && beast::iequals(expect->value(), "100-continue");
    if (continueSent_ || !asked) {
        continueSent_ = true;
        return next();
    }
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) mutable {
                                 self->safely([&] {
                                     if (ec) return self->shutdown();
                                     next();
                                 });
                             });
}

// ---- uploads --------------------------------------------------------------------------------

namespace {
// Shares the writer of an upload's body; the last holder lets it go on the blocking pool, as
// giving its sink up may wait for the store.
template <class Writer>
std::shared_ptr<Writer> releasedOnPool(std::unique_ptr<Writer> writer, BlockingPool& pool) {
    return std::shared_ptr<Writer>(writer.release(), [&pool](Writer* last) {
        pool.post([owned = std::unique_ptr<Writer>(last)]() mutable { owned.reset(); });
    });
}

const void* writerOf(const auto& writer) {
    return std::visit([](const auto& w) -> const void* { return w.get(); }, writer);
}
}  // namespace

void HttpConnection::beginUpload() {
    const auto& req = parser_->get();
    auto session = app_.findSession(headerValue(req, "X-UI-Session"));
    if (!session) return failUpload(http::status::not_found, app_.settings().invalidSessionMessage);
    const auto length = parser_->content_length();
    if (!length || parser_->chunked()) return failUpload(http::status::length_required, "缺少文件长度");
    int control = 0;
    try {
        control = std::stoi(headerValue(req, "X-UI-Control"));
    } catch (const std::exception&) {
        return failUpload(http::status::bad_request, "bad upload control");
    }
    UploadTicket ticket;
    try {
        ticket = session->uploads().beginUpload(control, clientFileName(headerValue(req, "X-UI-File-Name")));
    } catch (const ProtocolError& e) {
        return failUpload(http::status::conflict, e.what());
    }
    // Opening the sink may ask the store: the blocking pool does it.
    uploadStep(
        nullptr,
        [session = std::move(session), ticket = std::move(ticket), length = *length, &pool = app_.blockingPool()]() mutable {
            return releasedOnPool(std::make_unique<UploadReceiver>(std::move(session), std::move(ticket), length, UploadArrival::OneRequest), pool);
        },
        [length = *length](HttpConnection& self, std::shared_ptr<UploadReceiver> receiver) {
            self.receiveBody(std::move(receiver), length);
        });
}

void HttpConnection::receiveBody(BodyWriter writer, std::uint64_t length) {
    auto& upload = state_.emplace<UploadBody>();
    upload.writer = std::move(writer);
    upload.unread = length;
    reuseKeptPieces(upload);
    // A client that asked to be told before it sends the body is told now.
    continueThen([this] { readUploadPiece(); });
}

// Runs a step of an upload on the blocking pool, as it may wait for the sink's store, then `then`
// with its result back on the connection's executor. A refusal answers the upload instead. With
// `current`, nothing happens once that body ended meanwhile (the client went away, the
// connection failed, another request ended the resumable upload's PATCH).
template <class Step, class Then>
void HttpConnection::uploadStep(const void* current, Step step, Then then) {
    app_.blockingPool().post([self = shared_from_this(), current, step = std::move(step), then = std::move(then)]() mutable {
        std::optional<decltype(step())> result;
        std::optional<UploadRefused> refused;
        bool ended = false;
        try {
            result.emplace(step());
        } catch (const UploadRefused& e) {
            refused = e;
        } catch (const TusPatchEnded&) {
            ended = true;
        } catch (const std::exception& e) {
            std::cerr << "an upload failed: " << e.what() << std::endl;
            refused = UploadRefused(500, "上传失败");
        }
        boost::asio::post(self->executor_, [self, current, result = std::move(result), refused, ended,
                                             then = std::move(then)]() mutable {
            self->safely([&] {
                if (current) {
                    const auto* upload = std::get_if<UploadBody>(&self->state_);
                    if (!upload || writerOf(upload->writer) != current) return;
                }
                if (ended) return self->dropUpload();
                if (refused) return self->failUpload(static_cast<http::status>(refused->status), refused->what());
                then(*self, std::move(*result));
            });
        });
    });
}

// The body is read in pieces of up to kUploadPiece: straight from the socket for as long as it
// holds bytes, then by waiting for more. A full piece (or the last) goes to the writer on the
// blocking pool while the next one is read, so the I/O thread never waits for the store, the
// body crosses threads once a piece, and at most two pieces are held.
void HttpConnection::readUploadPiece() {
    auto& upload = std::get<UploadBody>(state_);
    if (upload.reading) return;  // the read in flight goes on from here
    if (upload.cut) return endCutBody(upload);
    takeBufferedBody(upload);
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true);
    for (std::size_t turn = 0;;) {
        if (upload.unread == 0) {
            if (!upload.writing) finishUploadBody();  // the write in flight goes on from here
            return;
        }
        if (upload.filled == kUploadPiece) {
            if (upload.writing) return;  // the write in flight goes on from here when it is done
            writeUploadPiece();
        }
        if (turn >= kUploadTurn) {
            // Other connections of this thread get their turn; this one goes on right after.
            return boost::asio::post(executor_, [self = shared_from_this()] {
                self->safely([&] { self->readUploadPiece(); });
            });
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(roomInPiece(upload), upload.unread));
        beast::error_code ec;
        const std::size_t got = socket.read_some(boost::asio::buffer(upload.filling.data() + upload.filled, want), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
        if (ec) return cutBody(upload);
        upload.filled += got;
        upload.unread -= got;
        turn += got;
    }
    // The socket has nothing for now: wait for more, for a while.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(roomInPiece(upload), upload.unread));
    upload.reading = true;
    stream_.expires_after(kReadTimeout);
    stream_.async_read_some(boost::asio::buffer(upload.filling.data() + upload.filled, want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->safely([&] { self->onUploadPiece(ec, n); });
                            });
    watchForPause(upload);
}

// A resumable upload's bytes go in when its client pauses, so that what arrived counts even if
// it sends no more. A pause is a wait longer than kPause: the gaps of a client that is sending
// are shorter, and putting in what came at each of them would cross threads at every read.
void HttpConnection::watchForPause(UploadBody& upload) {
    if (upload.filled == 0 || upload.writing || !keepsCutBody(upload)) return;
    pauseTimer_.expires_after(kPause);
    pauseTimer_.async_wait([self = shared_from_this(), writer = writerOf(upload.writer)](beast::error_code ec) {
        if (ec) return;
        self->safely([&] {
            auto* upload = std::get_if<UploadBody>(&self->state_);
            if (!upload || writerOf(upload->writer) != writer || !upload->reading || upload->writing) return;
            // The read in flight holds the piece's buffer: it is stopped first, and the piece
            // goes in when it has stopped.
            upload->paused = true;
            self->stream_.cancel();
        });
    });
}

// The piece's buffer grows with what arrives, so that a stalled upload holds little.
std::size_t HttpConnection::roomInPiece(UploadBody& upload) {
    if (upload.filled == upload.filling.size() && upload.filling.size() < kUploadPiece)
        upload.filling.resize(std::clamp(upload.filling.size() * 2, kFirstUploadRead, kUploadPiece));
    return upload.filling.size() - upload.filled;
}

// Bytes of the body that came in with the header (the parser reads ahead) are taken first.
void HttpConnection::takeBufferedBody(UploadBody& upload) {
    while (buffer_.size() > 0 && upload.unread > 0 && roomInPiece(upload) > 0) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer_.size(), upload.unread, upload.filling.size() - upload.filled}));
        std::memcpy(upload.filling.data() + upload.filled, buffer_.data().data(), n);
        buffer_.consume(n);
        upload.filled += n;
        upload.unread -= n;
    }
}

void HttpConnection::onUploadPiece(beast::error_code ec, std::size_t got) {
    auto& upload = std::get<UploadBody>(state_);
    upload.reading = false;
    pauseTimer_.cancel();
    if (std::exchange(upload.paused, false) && (!ec || ec == boost::asio::error::operation_aborted)) {
        upload.filled += got;
        upload.unread -= got;
        if (upload.filled > 0 && !upload.writing) writeUploadPiece();
        return readUploadPiece();
    }
    if (ec) return cutBody(upload);
    upload.filled += got;
    upload.unread -= got;
    readUploadPiece();
}

void HttpConnection::writeUploadPiece() {
    auto& upload = std::get<UploadBody>(state_);
    std::vector<char> piece = std::exchange(upload.filling, std::move(upload.spare));
    const std::size_t size = std::exchange(upload.filled, 0);
    upload.writing = true;
    uploadStep(
        writerOf(upload.writer),
        [writer = upload.writer, piece = std::move(piece), size]() mutable {
            std::visit([&](auto& w) { w->write(piece.data(), size); }, writer);
            return std::move(piece);
        },
        [](HttpConnection& self, std::vector<char> piece) {
            auto& upload = std::get<UploadBody>(self.state_);
            upload.writing = false;
            upload.spare = std::move(piece);
            self.readUploadPiece();
        });
}

// Every byte is in: a single-request upload answers its token, a resumable upload's PATCH its
// new offset (and the token once the upload is whole). The last piece and the end go to the
// blocking pool in one step, as the client waits for the answer; the piece's buffer comes back.
void HttpConnection::finishUploadBody() {
    auto& upload = std::get<UploadBody>(state_);
    upload.writing = true;
    const std::size_t size = std::exchange(upload.filled, 0);
    auto lastAndFinish = [size, piece = std::exchange(upload.filling, {})](auto writer) mutable {
        return [writer = std::move(writer), size, piece = std::move(piece)]() mutable {
            if (size > 0) writer->write(piece.data(), size);
            return std::pair(writer->finish(), std::move(piece));
        };
    };
    if (auto* receiver = std::get_if<std::shared_ptr<UploadReceiver>>(&upload.writer)) {
        return uploadStep(receiver->get(), lastAndFinish(*receiver),
                          [](HttpConnection& self, std::pair<std::string, std::vector<char>> done) {
                              self.keepPieces(std::move(done.second));
                              self.sendString(http::status::ok, "application/json", Json{{"token", done.first}}.dump());
                          });
    }
    auto& patch = std::get<std::shared_ptr<TusPatch>>(upload.writer);
    uploadStep(patch.get(), lastAndFinish(patch), [](HttpConnection& self, std::pair<TusAnswer, std::vector<char>> done) {
        self.keepPieces(std::move(done.second));
        self.sendTus(done.first, true);
    });
}

// The body is in: its two piece buffers stay with the connection for a moment if they are full
// size, and the connection waits for its next request.
void HttpConnection::keepPieces(std::vector<char> last) {
    auto& upload = std::get<UploadBody>(state_);
    keptPieces_.clear();
    for (auto* piece : {&last, &upload.spare})
        if (piece->size() == kUploadPiece) keptPieces_.push_back(std::move(*piece));
    state_.emplace<Waiting>();
    if (keptPieces_.empty()) return;
    keptTimer_.expires_after(kKeepPieces);
    keptTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->keptTimer_.expiry() > std::chrono::steady_clock::now()) return;  // taken or kept anew
        self->keptPieces_.clear();
    });
}

void HttpConnection::reuseKeptPieces(UploadBody& upload) {
    if (keptPieces_.empty()) return;
    keptTimer_.cancel();
    upload.filling = std::move(keptPieces_.back());
    keptPieces_.pop_back();
    if (!keptPieces_.empty()) upload.spare = std::move(keptPieces_.back());
    keptPieces_.clear();
}

bool HttpConnection::keepsCutBody(const UploadBody& upload) {
    return std::holds_alternative<std::shared_ptr<TusPatch>>(upload.writer);
}

// The client went away mid-body: a resumable upload's PATCH keeps what arrived, so the bytes
// read and not yet written go in first.
void HttpConnection::cutBody(UploadBody& upload) {
    if (!keepsCutBody(upload)) return dropUpload();
    upload.cut = true;
    endCutBody(upload);
}

void HttpConnection::endCutBody(UploadBody& upload) {
    if (upload.writing) return;  // goes on from here when the write in flight is done
    if (upload.filled > 0) return writeUploadPiece();
    dropUpload();
}

// The body ends before its end (the client went away, or the resumable upload's patch was
// ended): a single-request upload's sink gives its bytes up, a patch keeps the bytes it wrote.
void HttpConnection::dropUpload() {
    state_.emplace<Waiting>();
    shutdown();
}

void HttpConnection::failUpload(http::status status, const std::string& reason) {
    const auto* upload = std::get_if<UploadBody>(&state_);
    const bool resumable = upload && std::holds_alternative<std::shared_ptr<TusPatch>>(upload->writer);
    state_.emplace<Waiting>();
    // The rest of the body is not read, so this connection cannot carry another request.
    keepAlive_ = false;
    if (resumable) return sendTus(TusAnswer{static_cast<int>(status), {{"Tus-Resumable", "1.0.0"}}, reason});
    sendString(status, "application/json", errorText(reason), true);
}

// ---- resumable uploads ----------------------------------------------------------------------

void HttpConnection::routeTus() {
    const auto& req = parser_->get();
    const std::string_view path = targetPath(requestTarget());
    TusRequest t;
    t.tusResumable = headerValue(req, "Tus-Resumable");
    t.uploadLength = headerValue(req, "Upload-Length");
    t.uploadMetadata = headerValue(req, "Upload-Metadata");
    t.uploadOffset = headerValue(req, "Upload-Offset");
    t.uploadChecksum = headerValue(req, "Upload-Checksum");
    t.contentType = headerValue(req, "Content-Type");
    if (!parser_->chunked()) t.contentLength = parser_->content_length().value_or(0);
    t.browserKey = cookieValue(headerValue(req, "Cookie"), Application::kBrowserCookie);
    auto& tus = app_.tusUploads();
    const bool collection = path == "/~ui/tus";
    const std::string id(collection ? std::string_view() : path.substr(std::string_view("/~ui/tus/").size()));
    // Every step but the two fixed answers may open or drop an upload's sink, which may wait for
    // the store, or wait for a PATCH before to stop: the blocking pool runs them.
    switch (req.method()) {
        case http::verb::options: return sendTus(tus.options());
        case http::verb::post:
            if (collection) return tusStep([&tus, t, stop = patchStopper()] { return tus.create(t, stop); });
            break;
        case http::verb::head:
            if (!collection) return tusStep([&tus, t, id] { return TusUploads::Begun(tus.head(id, t)); });
            break;
        case http::verb::patch:
            if (collection) break;
            // A PATCH that waits for nothing begins here, the usual case of a client sending
            // its PATCHes one after another; one that would wait goes to the pool.
            if (auto begun = tus.patchAtOnce(id, t, patchStopper())) return beginTusBody(std::move(*begun));
            return tusStep([&tus, t, id, stop = patchStopper()] { return tus.patch(id, t, stop); });
        case http::verb::delete_:
            if (!collection) return tusStep([&tus, t, id] { return TusUploads::Begun(tus.remove(id, t)); });
            break;
        default: break;
    }
    sendTus(tus.notAllowed());
}

template <class Step>
void HttpConnection::tusStep(Step step) {
    app_.blockingPool().post([self = shared_from_this(), step = std::move(step)]() mutable {
        auto begun = std::make_shared<TusUploads::Begun>();
        try {
            *begun = step();
        } catch (const std::exception& e) {
            std::cerr << "a resumable upload failed: " << e.what() << std::endl;
            *begun = TusAnswer{500, {{"Tus-Resumable", "1.0.0"}}, "上传失败"};
        }
        boost::asio::post(self->executor_, [self, begun] { self->safely([&] { self->beginTusBody(std::move(*begun)); }); });
    });
}

void HttpConnection::beginTusBody(TusUploads::Begun begun) {
    if (auto* answer = std::get_if<TusAnswer>(&begun)) return sendTus(*answer);
    auto& patch = std::get<std::unique_ptr<TusPatch>>(begun);
    const std::uint64_t length = patch->remaining();
    receiveBody(releasedOnPool(std::move(patch), app_.blockingPool()), length);
}

TusUploads::StopPatch HttpConnection::patchStopper() {
    return [weak = weak_from_this(), executor = executor_] {
        boost::asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->safely([&] { self->shutdown(); });
        });
    };
}

void HttpConnection::sendTus(const TusAnswer& answer, bool bodyRead) {
    // A body left unread cannot be told from the next request.
    const bool close = !bodyRead && !parser_->is_done();
    if (close) keepAlive_ = false;
    sendString(static_cast<http::status>(answer.status), answer.body.empty() ? "" : "text/plain; charset=utf-8",
               answer.body, close, {}, false, answer.headers);
}

// ---- static files ---------------------------------------------------------------------------

namespace {
// The tag of a compressed form: the file's own tag with the coding's name inside its quotes.
std::string formTag(std::string_view etag, std::string_view suffix) {
    if (etag.size() < 2) return std::string(etag);
    return std::string(etag.substr(0, etag.size() - 1)) + "-" + std::string(suffix) + "\"";
}

// While a socket is corked the kernel sends full segments only: a file's header goes out with the
// first bytes of its body, and a body that the client's window lets out bit by bit is not cut into
// small segments (on loopback a third more of them, each one more piece for the client to take
// in). Uncorking sends what is left at once. A socket that refuses it only sends as before.
// A body up to kCorkAbove mostly goes in one call, where the cork would cost two calls per answer
// and save one small segment.
constexpr std::uint64_t kCorkAbove = 1 << 20;

void setCorked(int socket, bool corked) {
    const int value = corked ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

template <class Header>
void applyAnswer(Header& res, const StaticAnswer& answer) {
    res.result(answer.status);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.set(http::field::date, httpDate(unixNow()));
}
}  // namespace

StaticRequest HttpConnection::staticRequest() const {
    const auto& req = parser_->get();
    StaticRequest r;
    r.head = req.method() == http::verb::head;
    r.ifMatch = joinedField(req, http::field::if_match);
    r.ifNoneMatch = joinedField(req, http::field::if_none_match);
    r.ifModifiedSince = headerValue(req, "If-Modified-Since");
    r.ifUnmodifiedSince = headerValue(req, "If-Unmodified-Since");
    r.range = headerValue(req, "Range");
    r.ifRange = headerValue(req, "If-Range");
    r.acceptEncoding = joinedField(req, http::field::accept_encoding);
    return r;
}

void HttpConnection::serveEmbedded(const EmbeddedFile& file, bool versioned) {
    StaticResource resource;
    resource.forms.push_back({Coding::Identity, file.bytes.size(), std::string(file.etag)});
    std::vector<std::string_view> bytes{file.bytes};
    if (!file.brotli.empty()) {
        resource.forms.push_back({Coding::Brotli, file.brotli.size(), formTag(file.etag, "br")});
        bytes.push_back(file.brotli);
    }
    if (!file.gzip.empty()) {
        resource.forms.push_back({Coding::Gzip, file.gzip.size(), formTag(file.etag, "gz")});
        bytes.push_back(file.gzip);
    }
    resource.contentType = app_.contentTypes().typeOf(std::string(file.name));
    // A versioned name changes with the bytes, so what it names never changes.
    resource.cacheControl = versioned ? "public, max-age=31536000, immutable" : "no-cache";
    const StaticAnswer answer = answerStatic(staticRequest(), resource, unixNow());
    auto res = std::make_shared<StringResponse>(http::status::ok, parser_->get().version());
    applyAnswer(*res, answer);
    res->body().assign(bytes.at(answer.form).substr(answer.first, answer.count));
    res->keep_alive(keepAlive_);
    write(std::move(res));
}

// What the answer of a file of a mount is decided from: its one form (stored files are never
// compressed, and their ranges stay ranges of the file), its validators, and the mount's headers.
StaticResource HttpConnection::mountedResource(const StaticLookup& found, std::uint64_t size, std::string etag,
                                               std::int64_t lastModified, std::string contentType,
                                               const std::string& downloadName) const {
    StaticResource resource;
    resource.forms.push_back({Coding::Identity, size, std::move(etag)});
    resource.lastModified = lastModified;
    resource.ranges = true;
    resource.contentType = std::move(contentType);
    resource.cacheControl = found.mount->cacheControl;
    resource.sandbox = found.mount->sandbox;
    resource.disposition = contentDisposition(downloadName);
    return resource;
}

std::string HttpConnection::staticHeader(const StaticAnswer& answer) const {
    http::response<http::empty_body> res(http::status::ok, parser_->get().version());
    applyAnswer(res, answer);
    res.keep_alive(keepAlive_);
    std::ostringstream header;
    header << res.base();
    return header.str();
}

void HttpConnection::serveStatic(const StaticLookup& found, const std::string& downloadName) {
    if (found.mount->source) return serveFromSource(found, downloadName);
    UniqueFd file = found.opened && *found.opened ? std::move(*found.opened) : UniqueFd(::open(found.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sendError(http::status::not_found);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const StaticAnswer answer = answerStatic(
        staticRequest(),
        mountedResource(found, size, makeEtag(size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec), st.st_mtim.tv_sec,
                        app_.contentTypes().typeOfFile(found.file, file.get(), st), downloadName),
        unixNow());
    auto& sender = state_.emplace<FileSender>(std::move(file), staticHeader(answer), answer.status, answer.first, answer.count);
    answering_ = true;
    if (answer.count > kCorkAbove) setCorked(stream_.socket().native_handle(), true);
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(sender.header()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] {
            if (ec) return self->endFileBody(false);
            self->stream_.expires_never();  // the body's waits have their own timer
            self->sendFileBody();
        });
    });
}

// A file of a mount with a source: finding it (and, for text, reading its start for the
// charset) and opening its range block, so both run on the blocking pool; the answer is decided
// here between the two, as for a file of a folder, and the chunks go out from here.
void HttpConnection::serveFromSource(const StaticLookup& found, const std::string& downloadName) {
    answering_ = true;
    onBlockingPool([found, downloadName](HttpConnection& self) {
        const auto object = found.mount->source->find(found.relative);
        std::string type;
        if (object) {
            type = self.app_.contentTypes().typeOfObject(found.mount->prefix + found.relative, object->etag, object->size,
                                                         [&](std::size_t n) {
                                                             std::string start(n, '\0');
                                                             auto reader = found.mount->source->open(found.relative, 0, n);
                                                             std::size_t got = 0;
                                                             while (got < n) {
                                                                 const std::size_t r = reader->read(start.data() + got, n - got);
                                                                 if (r == 0) break;
                                                                 got += r;
                                                             }
                                                             start.resize(got);
                                                             return start;
                                                         });
        }
        return [found, downloadName, object, type = std::move(type)](HttpConnection& self) {
            if (!object) return self.sendError(http::status::not_found);
            const StaticAnswer answer = answerStatic(
                self.staticRequest(),
                self.mountedResource(found, object->size, object->etag, object->lastModified, type, downloadName), unixNow());
            auto header = self.staticHeader(answer);
            if (answer.count == 0) return self.startSourceBody(nullptr, std::move(header), answer.status, 0);
            self.onBlockingPool([found, answer, header = std::move(header)](HttpConnection&) mutable {
                auto reader = std::shared_ptr<StaticReader>(found.mount->source->open(found.relative, answer.first, answer.count));
                return [reader, answer, header = std::move(header)](HttpConnection& self) mutable {
                    self.startSourceBody(std::move(reader), std::move(header), answer.status, answer.count);
                };
            });
        };
    });
}

// Runs work on the blocking pool and what it returns back on the connection's executor; a failure
// of the work answers 503 (the store is away), as nothing of the answer went out yet.
template <class Work>
void HttpConnection::onBlockingPool(Work work) {
    app_.blockingPool().post([self = shared_from_this(), work = std::move(work)]() mutable {
        try {
            auto then = work(*self);
            boost::asio::post(self->executor_, [self, then = std::move(then)]() mutable {
                self->safely([&] { then(*self); });
            });
        } catch (const std::exception& e) {
            boost::asio::post(self->executor_, [self, failure = std::string(e.what())] {
                self->safely([&] {
                    std::cerr << "reading a static file from its source failed: " << failure << "\n";
                    self->sendError(http::status::service_unavailable);
                });
            });
        }
    });
}

void HttpConnection::startSourceBody(std::shared_ptr<StaticReader> reader, std::string header, unsigned status,
                                     std::uint64_t count) {
    auto sender = std::make_shared<SourceSender>(std::move(reader), std::move(header), status, count);
    state_.emplace<SourceBody>(SourceBody{sender});
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(sender->header()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] {
            if (ec) return self->endSourceBody(false);
            self->sendSourceChunk(std::string_view());
        });
    });
}

// Sends `chunk` (nothing at the start) while the next one is read on the blocking pool; when both
// are done, goes on with that one.
void HttpConnection::sendSourceChunk(std::string_view chunk) {
    auto sender = std::get<SourceBody>(state_).sender;
    if (chunk.empty() && sender->allRead()) return endSourceBody(true);
    struct Join {
        int pending = 0;
        bool failed = false;
    };
    auto join = std::make_shared<Join>();
    auto done = [self = shared_from_this(), sender, join](bool ok) {
        join->failed = join->failed || !ok;
        if (--join->pending > 0) return;
        self->safely([&] {
            if (join->failed) return self->endSourceBody(false);
            self->sendSourceChunk(sender->next());
        });
    };
    if (!sender->allRead()) {
        ++join->pending;
        app_.blockingPool().post([self = shared_from_this(), sender, done] {
            bool ok = true;
            try {
                sender->readNext();
            } catch (const std::exception& e) {
                std::cerr << "reading a static file from its source failed midway: " << e.what() << "\n";
                ok = false;
            }
            boost::asio::post(self->executor_, [done, ok] { done(ok); });
        });
    }
    if (!chunk.empty()) {
        ++join->pending;
        stream_.expires_after(kReadTimeout);
        boost::asio::async_write(stream_, boost::asio::buffer(chunk.data(), chunk.size()),
                                 [sender, done, n = chunk.size()](beast::error_code ec, std::size_t) {
                                     if (!ec) sender->markSent(n);
                                     done(!ec);
                                 });
    }
}

void HttpConnection::endSourceBody(bool whole) {
    const auto sender = std::get<SourceBody>(state_).sender;
    logAnswer(sender->status(), sender->sent());
    state_.emplace<Waiting>();
    if (!whole) return shutdown();
    afterWrite(!keepAlive_, {});
}

void HttpConnection::sendFileBody() {
    auto& socket = stream_.socket();
    if (!socket.native_non_blocking()) socket.native_non_blocking(true);
    switch (std::get<FileSender>(state_).send(socket.native_handle())) {
        case FileSender::Progress::Done: return endFileBody(true);
        case FileSender::Progress::Blocked: return awaitWritable();
        case FileSender::Progress::Failed: return endFileBody(false);
    }
}

void HttpConnection::endFileBody(bool whole) {
    const auto& sender = std::get<FileSender>(state_);
    logAnswer(sender.status(), sender.sent());
    // A whole body is the answer's count, which decided the cork.
    const bool corked = whole && sender.sent() > kCorkAbove;
    state_.emplace<Waiting>();
    if (!whole) return shutdown();
    if (corked) setCorked(stream_.socket().native_handle(), false);
    afterWrite(!keepAlive_, {});
}

// Waits until the socket takes more, for a while: a client that stops reading is let go.
void HttpConnection::awaitWritable() {
    sendTimer_.expires_after(kReadTimeout);
    sendTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->sendTimer_.expiry() > std::chrono::steady_clock::now()) return;
        self->stream_.socket().cancel(ec);
    });
    stream_.socket().async_wait(boost::asio::ip::tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        self->sendTimer_.cancel();
        self->safely([&] {
            if (ec) return self->endFileBody(false);
            self->sendFileBody();
        });
    });
}

// ---- answers --------------------------------------------------------------------------------

void HttpConnection::sendString(http::status status, std::string contentType, std::string body, bool close,
                                const std::string& cookie, bool gzipped, const ExtraHeaders& headers) {
    const auto& req = parser_->get();
    // After a request line that did not parse, the version is whatever the parser left.
    const unsigned version = req.version() == 10 ? 10 : 11;
    auto res = std::make_shared<StringResponse>(status, version);
    if (!cookie.empty()) res->set(http::field::set_cookie, cookie);
    if (contentType.rfind("text/html", 0) == 0) {
        // Our pages are never shown inside another site's frame.
        res->set("Content-Security-Policy", "frame-ancestors 'self'");
        res->set("X-Frame-Options", "SAMEORIGIN");
    }
    for (const auto& [name, value] : headers) res->set(name, value);
    if (!contentType.empty()) res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    res->set(http::field::date, httpDate(unixNow()));
    res->set("X-Content-Type-Options", "nosniff");
    if (gzipped) res->set(http::field::content_encoding, "gzip");
    // Pages are gzipped for the browsers that take it.
    if (contentType.rfind("text/html", 0) == 0) res->set(http::field::vary, "Accept-Encoding");
    res->body() = req.method() == http::verb::head ? std::string() : std::move(body);
    res->prepare_payload();
    res->keep_alive(keepAlive_ && !close);
    write(std::move(res));
}

void HttpConnection::sendError(http::status status) {
    sendString(status, "text/plain; charset=utf-8", std::string(http::obsolete_reason(status)));
}

void HttpConnection::write(std::shared_ptr<StringResponse> res) {
    const bool close = !res->keep_alive();
    answering_ = true;
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
        self->logAnswer(res->result_int(), res->body().size());
        self->safely([&] { self->afterWrite(close, ec); });
    });
}

void HttpConnection::afterWrite(bool close, beast::error_code ec) {
    if (ec) return shutdown();
    if (close) return lingeringClose();
    readHeader();
}

// Closing a socket with unread input resets the connection, and the peer may lose the answer
// we just sent (a refused upload's reason). So stop sending, drain what still arrives for a
// moment, then close.
void HttpConnection::lingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    buffer_.clear();
    state_.emplace<Draining>().chunk.resize(16 * 1024);
    drain();
}

void HttpConnection::drain() {
    stream_.async_read_some(boost::asio::buffer(std::get<Draining>(state_).chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->stream_.close();
        self->safely([&] { self->drain(); });
    });
}

void HttpConnection::shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace ui
