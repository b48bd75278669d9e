#include "ui/http_connection.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "ui/access_log.hpp"
#include "ui/event_relay.hpp"
#include "ui/event_socket.hpp"
#include "ui/origin.hpp"


namespace ui {

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Uploads are read through this much at a time, held only while the body is read.
constexpr std::size_t kUploadChunk = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kReadTimeout = std::chrono::seconds(60);

std::string_view targetPath(std::string_view target) {
    auto q = target.find_first_of("?#");
    return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string jsonError(const std::string& reason) {
    return Json{{"error", reason}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The client's file name as sent (percent-encoded so that any character survives a header).
std::string clientFileName(std::string_view header) {
    return percentDecode(header).value_or(std::string(header));
}

std::string headerValue(const http::request_header<>& h, std::string_view name) {
    auto it = h.find(beast::string_view(name.data(), name.size()));
    return it == h.end() ? std::string() : std::string(it->value());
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
      sendTimer_(executor_) {}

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
    registry_->idle(shared_from_this());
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
            return sendString(http::status::request_header_fields_too_large, "application/json", jsonError("文件名过长"), true);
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

void HttpConnection::route() {
    const auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = targetPath(target);
    const auto method = req.method();
    const bool get = method == http::verb::get || method == http::verb::head;
    const bool bodyless = parser_->is_done();

    if (method == http::verb::post && path == "/~ui/event") return readSmallBody();
    if (method == http::verb::post && path == "/~ui/upload") return beginUpload();
    if (!get) {
        keepAlive_ = false;
        return sendError(http::status::method_not_allowed);
    }
    if (!bodyless) {  // a GET with a body is not something a browser sends
        keepAlive_ = false;
        return sendError(http::status::bad_request);
    }
    if (path == "/") return handleNewSession();
    if (path == "/~ui/socket") return upgradeToSocket(target);
    if (path.rfind("/~ui/", 0) == 0) {
        if (auto* f = findEmbedded(ui_client(), path.substr(5))) return serveEmbedded(*f);
        return sendError(http::status::not_found);
    }
    if (path.rfind("/~res/", 0) == 0 && app_.settings().resources) {
        if (auto* f = findEmbedded(*app_.settings().resources, path.substr(6))) return serveEmbedded(*f);
        return sendError(http::status::not_found);
    }
    if (path == "/~health") return answerLiveness();
    if (path == "/~ready") return answerReadiness();
    StaticLookup found = lookupStatic(app_.settings().mounts, target);
    if (found.kind != StaticLookup::Kind::Found) return sendError(http::status::not_found);
    const auto& settings = app_.settings();
    if (!settings.staticAccess) return serveStatic(found);
    // Most fetches are decided from memory; only those that need the database cost a trip to
    // the worker pool and back.
    if (settings.staticAccessAtOnce) {
        if (auto allowed = settings.staticAccessAtOnce(found, app_.browserKeyOf(headerValue(req, "Cookie"))))
            return *allowed ? serveStatic(found) : sendError(http::status::not_found);
    }
    decideStaticAccess(std::move(found));
}

// Whether the asker may have the file is the application's to say, and it may ask its
// database: that runs on the worker pool, and the answer goes on here.
void HttpConnection::decideStaticAccess(StaticLookup found) {
    boost::asio::post(app_.workers(), [self = shared_from_this(), found = std::move(found),
                                       cookies = headerValue(parser_->get(), "Cookie")]() mutable {
        bool allowed = false;
        std::string failure;
        try {
            allowed = self->app_.settings().staticAccess(found, self->app_.browserKeyOf(cookies));
        } catch (const std::exception& e) {
            failure = std::string("static access check failed: ") + e.what();
        }
        boost::asio::post(self->executor_, [self, found = std::move(found), allowed, failure = std::move(failure)] {
            self->safely([&] {
                if (!failure.empty()) throw std::runtime_error(failure);
                if (allowed) return self->serveStatic(found);
                self->sendError(http::status::not_found);
            });
        });
    });
}

// Liveness, the front's question "does this process serve its sessions?": the answer goes
// through the worker pool, where the sessions' work runs, and asks nothing of the database.
void HttpConnection::answerLiveness() {
    boost::asio::post(app_.workers(), [self = shared_from_this()] {
        boost::asio::post(self->executor_, [self] {
            self->safely([&] { self->sendString(http::status::ok, "application/json", R"({"status":"ok"})"); });
        });
    });
}

// Readiness, the operator's question "can it do its work?": the application's hook, on the
// worker pool (it may ask the database). A failure is answered with what fails in a word; the
// hook writes the details to the log.
void HttpConnection::answerReadiness() {
    boost::asio::post(app_.workers(), [self = shared_from_this()] {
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
        boost::asio::post(self->executor_, [self, status, text = body.dump(-1, ' ', false, Json::error_handler_t::replace)]() mutable {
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
    EventRequest read = app_.readEvent(std::get<EventBody>(state_).text);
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
    boost::asio::post(app_.workers(), [self = shared_from_this(), cookies = headerValue(parser_->get(), "Cookie"),
                                       address = clientAddress()] {
        http::status status = http::status::ok;
        std::string page, cookie;
        try {
            auto started = self->app_.startSession(self->app_.browserKeyOf(cookies), address);
            // The browser's key lets the files folder know who asks; script never reads it.
            cookie = std::string(Application::kBrowserCookie) + "=" + started.session->browserKey() +
                     "; Path=/; HttpOnly; SameSite=Lax";
            page = self->app_.bootstrapPage(started);
        } catch (const ServerBusy&) {
            status = http::status::service_unavailable;
            page = self->app_.busyPage();
        } catch (const std::exception& e) {
            status = http::status::internal_server_error;
            page = self->app_.exceptionPage(e.what());
        }
        boost::asio::post(self->executor_, [self, status, page = std::move(page), cookie]() mutable {
            self->safely([&] { self->sendString(status, "text/html; charset=utf-8", std::move(page), false, cookie); });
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

bool sameSecret(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void HttpConnection::upgradeToSocket(std::string_view target) {
    const auto& req = parser_->get();
    if (!boost::beast::websocket::is_upgrade(req)) return sendError(http::status::bad_request);
    // Only the browser the session was made for may carry its events over a socket.
    auto session = app_.findSession(queryValue(target, "session"));
    if (!session || !sameSecret(cookieValue(headerValue(req, "Cookie"), Application::kBrowserCookie), session->browserKey()))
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

// ---- uploads --------------------------------------------------------------------------------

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
    try {
        state_.emplace<UploadBody>(
            UploadBody{std::make_unique<UploadReceiver>(std::move(session), std::move(ticket), *length), {}});
    } catch (const UploadRefused& e) {
        return failUpload(static_cast<http::status>(e.status), e.what());
    }
    readUploadChunk();
}

void HttpConnection::readUploadChunk() {
    auto& upload = std::get<UploadBody>(state_);
    auto& receiver = *upload.receiver;
    try {
        // Bytes that came in with the header are taken first; the rest is read straight from
        // the socket in large pieces (the parser would read it a kilobyte at a time).
        while (buffer_.size() > 0 && receiver.remaining() > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), receiver.remaining()));
            receiver.write(static_cast<const char*>(buffer_.data().data()), n);
            buffer_.consume(n);
        }
    } catch (const UploadRefused& e) {
        return failUpload(static_cast<http::status>(e.status), e.what());
    }
    if (receiver.remaining() == 0) return finishUpload();
    if (upload.chunk.size() != kUploadChunk) upload.chunk.resize(kUploadChunk);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(upload.chunk.size(), receiver.remaining()));
    stream_.expires_after(kReadTimeout);
    stream_.async_read_some(boost::asio::buffer(upload.chunk.data(), want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->safely([&] { self->onUploadChunk(ec, n); });
    });
}

void HttpConnection::onUploadChunk(beast::error_code ec, std::size_t got) {
    if (ec) {  // the client went away: nothing of the file stays
        state_.emplace<Waiting>();
        return shutdown();
    }
    auto& upload = std::get<UploadBody>(state_);
    try {
        upload.receiver->write(upload.chunk.data(), got);
    } catch (const UploadRefused& e) {
        return failUpload(static_cast<http::status>(e.status), e.what());
    }
    readUploadChunk();
}

void HttpConnection::finishUpload() {
    const std::string token = std::get<UploadBody>(state_).receiver->finish();
    state_.emplace<Waiting>();
    sendString(http::status::ok, "application/json", Json{{"token", token}}.dump());
}

void HttpConnection::failUpload(http::status status, const std::string& reason) {
    state_.emplace<Waiting>();
    // The rest of the body is not read, so this connection cannot carry another request.
    keepAlive_ = false;
    sendString(status, "application/json", jsonError(reason), true);
}

// ---- static files ---------------------------------------------------------------------------

void HttpConnection::serveEmbedded(const EmbeddedFile& file) {
    const auto& req = parser_->get();
    const bool unchanged = !file.etag.empty() && headerValue(req, "If-None-Match") == file.etag;
    auto res = std::make_shared<StringResponse>(unchanged ? http::status::not_modified : http::status::ok, req.version());
    res->set(http::field::content_type, std::string(contentTypeFor(std::string(file.name))));
    res->set(http::field::cache_control, "no-cache");
    res->set("X-Content-Type-Options", "nosniff");
    if (!file.etag.empty()) res->set(http::field::etag, std::string(file.etag));
    if (req.method() != http::verb::head && !unchanged) res->body().assign(file.bytes);
    if (!unchanged) res->content_length(file.bytes.size());
    res->keep_alive(keepAlive_);
    write(std::move(res));
}

// The header of a static answer and the part of the file its body carries, from what is known
// of the file: ranges, validators and the mount's headers.
HttpConnection::StaticHead HttpConnection::staticHead(const StaticLookup& found, std::uint64_t size,
                                                      const std::string& etag, std::int64_t lastModified) const {
    const auto& req = parser_->get();
    http::response<http::empty_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, std::string(contentTypeFor(found.relative)));
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, httpDate(lastModified));
    res.set(http::field::accept_ranges, "bytes");
    res.set("X-Content-Type-Options", "nosniff");
    // A stored file may be HTML or SVG from anyone: it never runs script in our origin.
    if (found.mount->sandbox) res.set("Content-Security-Policy", "sandbox");
    if (!found.mount->cacheControl.empty()) res.set(http::field::cache_control, found.mount->cacheControl);
    res.keep_alive(keepAlive_);

    std::uint64_t first = 0, count = size;
    if (headerValue(req, "If-None-Match") == etag) {
        res.result(http::status::not_modified);
        count = 0;
    } else {
        const std::string rangeHeader = headerValue(req, "Range");
        const std::string ifRange = headerValue(req, "If-Range");
        const RangeRequest range =
            (!rangeHeader.empty() && (ifRange.empty() || ifRange == etag)) ? parseRange(rangeHeader, size) : RangeRequest{};
        if (range.kind == RangeRequest::Kind::Unsatisfiable) {
            res.result(http::status::range_not_satisfiable);
            res.set(http::field::content_range, "bytes */" + std::to_string(size));
            count = 0;
        } else if (range.kind == RangeRequest::Kind::Partial) {
            res.result(http::status::partial_content);
            first = range.range.first;
            count = range.range.last - range.range.first + 1;
            res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(range.range.last) + "/" + std::to_string(size));
        }
    }
    res.content_length(count);
    std::ostringstream header;
    header << res.base();
    return {header.str(), res.result_int(), first, req.method() == http::verb::head ? 0 : count};
}

void HttpConnection::serveStatic(const StaticLookup& found) {
    if (found.mount->source) return serveFromSource(found);
    UniqueFd file(::open(found.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sendError(http::status::not_found);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    StaticHead head = staticHead(found, size, makeEtag(size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec),
                                 st.st_mtim.tv_sec);
    auto& sender = state_.emplace<FileSender>(std::move(file), std::move(head.header), head.status, head.first, head.count);
    answering_ = true;
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(sender.header()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] {
            if (ec) return self->endFileBody(false);
            self->stream_.expires_never();  // the body's waits have their own timer
            self->sendFileBody();
        });
    });
}

// A file of a mount with a source: finding it and opening its range block, so both run on the
// worker pool; the header is decided here between the two, and the chunks go out from here.
void HttpConnection::serveFromSource(const StaticLookup& found) {
    answering_ = true;
    onWorkers([found](HttpConnection& self) {
        const auto object = found.mount->source->find(found.relative);
        return [found, object](HttpConnection& self) {
            if (!object) return self.sendError(http::status::not_found);
            auto head = std::make_shared<StaticHead>(self.staticHead(found, object->size, object->etag, object->lastModified));
            if (head->count == 0) return self.startSourceBody(nullptr, std::move(*head));
            self.onWorkers([found, head](HttpConnection&) {
                auto reader = std::shared_ptr<StaticReader>(found.mount->source->open(found.relative, head->first, head->count));
                return [reader, head](HttpConnection& self) mutable {
                    self.startSourceBody(std::move(reader), std::move(*head));
                };
            });
        };
    });
}

// Runs work on the worker pool and what it returns back on the connection's executor; a failure
// of the work answers 503 (the store is away), as nothing of the answer went out yet.
template <class Work>
void HttpConnection::onWorkers(Work work) {
    boost::asio::post(app_.workers(), [self = shared_from_this(), work = std::move(work)]() mutable {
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

void HttpConnection::startSourceBody(std::shared_ptr<StaticReader> reader, StaticHead head) {
    auto sender = std::make_shared<SourceSender>(std::move(reader), std::move(head.header), head.status, head.count);
    state_.emplace<SourceBody>(SourceBody{sender});
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(sender->header()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] {
            if (ec) return self->endSourceBody(false);
            self->sendSourceChunk(std::string_view());
        });
    });
}

// Sends `chunk` (nothing at the start) while the next one is read on the worker pool; when both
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
        boost::asio::post(app_.workers(), [self = shared_from_this(), sender, done] {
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
    state_.emplace<Waiting>();
    if (!whole) return shutdown();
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
                                const std::string& cookie) {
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
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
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
