#include "ui/http_connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>


namespace ui {

namespace {
constexpr std::size_t kEventBodyLimit = 1 << 20;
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

// ---- the connection registry ----------------------------------------------------------------

bool ConnectionRegistry::admit(const std::shared_ptr<HttpConnection>& c) {
    std::shared_ptr<HttpConnection> victim;
    {
        std::lock_guard lock(mutex_);
        while (open_.size() >= cap_ && !victim) {
            if (idle_.empty()) return false;
            auto oldest = idle_.begin();
            victim = oldest->second.lock();  // null when it is being destroyed right now
            open_.erase(oldest->first);
            idle_.erase(oldest);
        }
        open_.emplace(c.get(), idle_.end());
    }
    if (victim) victim->shed();
    return true;
}

void ConnectionRegistry::idle(const std::shared_ptr<HttpConnection>& c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c.get());
    if (it == open_.end() || it->second != idle_.end()) return;
    it->second = idle_.insert(idle_.end(), {c.get(), c});
}

void ConnectionRegistry::busy(const HttpConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end() || it->second == idle_.end()) return;
    idle_.erase(it->second);
    it->second = idle_.end();
}

void ConnectionRegistry::leave(const HttpConnection* c) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(c);
    if (it == open_.end()) return;
    if (it->second != idle_.end()) idle_.erase(it->second);
    open_.erase(it);
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, Application& app,
                               std::shared_ptr<ConnectionRegistry> registry)
    : stream_(std::move(socket)), app_(app), registry_(std::move(registry)), sendTimer_(stream_.get_executor()) {}

HttpConnection::~HttpConnection() {
    dropUpload();
    registry_->leave(this);
}

void HttpConnection::start() {
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->safely([&] { self->readHeader(); }); });
}

void HttpConnection::shed() {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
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
    std::cerr << "http connection: " << what << std::endl;
    dropUpload();
    sendFd_.reset();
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
    body_.clear();
    releaseChunk();
    answering_ = false;
    registry_->idle(shared_from_this());
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] { self->onHeader(ec); });
    });
}

void HttpConnection::onHeader(beast::error_code ec) {
    registry_->busy(this);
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
    if (path.rfind("/~ui/", 0) == 0) {
        if (auto* f = findEmbedded(ui_client(), path.substr(5))) return serveEmbedded(*f);
        return sendError(http::status::not_found);
    }
    if (path.rfind("/~res/", 0) == 0 && app_.settings().resources) {
        if (auto* f = findEmbedded(*app_.settings().resources, path.substr(6))) return serveEmbedded(*f);
        return sendError(http::status::not_found);
    }
    StaticLookup found = lookupStatic(app_.settings().mounts, target);
    if (found.kind == StaticLookup::Kind::Found) {
        const auto& access = app_.settings().staticAccess;
        if (!access || access(found, app_.browserKeyOf(headerValue(req, "Cookie")))) return serveStatic(found);
    }
    sendError(http::status::not_found);
}

// ---- events ---------------------------------------------------------------------------------

void HttpConnection::readSmallBody() {
    if (parser_->is_done()) return handleEvent();
    if (auto len = parser_->content_length(); len && *len > kEventBodyLimit) {
        keepAlive_ = false;
        return sendError(http::status::payload_too_large);
    }
    chunk_.resize(16 * 1024);
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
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
    body_.append(chunk_.data(), chunk_.size() - parser_->get().body().size);
    if (body_.size() > kEventBodyLimit) {
        keepAlive_ = false;
        return sendError(http::status::payload_too_large);
    }
    if (!parser_->is_done()) return readSmallBody();
    handleEvent();
}

void HttpConnection::handleEvent() {
    releaseChunk();
    auto read = std::make_shared<EventRequest>(app_.readEvent(body_));
    body_.clear();
    if (!read->session) return sendEventReply(read->reply);
    boost::asio::post(read->session->strand(), [self = shared_from_this(), read] {
        EventReply reply = Application::answerEvent(*read->session, read->request);
        boost::asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)] {
            self->safely([&] { self->sendEventReply(reply); });
        });
    });
}

void HttpConnection::sendEventReply(const EventReply& reply) {
    sendString(static_cast<http::status>(reply.status), "application/json", reply.body);
}

void HttpConnection::handleNewSession() {
    const std::string known = app_.browserKeyOf(headerValue(parser_->get(), "Cookie"));
    boost::asio::post(app_.workers(), [self = shared_from_this(), known, address = clientAddress()] {
        http::status status = http::status::ok;
        std::string page, cookie;
        try {
            auto started = self->app_.startSession(known);
            started.session->setClientAddress(address);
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
        boost::asio::post(self->stream_.get_executor(), [self, status, page = std::move(page), cookie]() mutable {
            self->safely([&] { self->sendString(status, "text/html; charset=utf-8", std::move(page), false, cookie); });
        });
    });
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
    try {
        ticket_ = session->beginUpload(control, clientFileName(headerValue(req, "X-UI-File-Name")));
    } catch (const ProtocolError& e) {
        return failUpload(http::status::conflict, e.what());
    }
    uploadSession_ = std::move(session);
    std::error_code ec;
    auto space = std::filesystem::space(ticket_.path.parent_path(), ec);
    if (!ec && space.available < *length) return failUpload(http::status::insufficient_storage, "磁盘空间不足");
    uploadFd_ = UniqueFd(::open(ticket_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!uploadFd_) return failUpload(http::status::internal_server_error, "无法创建临时文件");
    uploaded_ = 0;
    uploadRemain_ = *length;
    readUploadChunk();
}

void HttpConnection::readUploadChunk() {
    // Bytes that came in with the header are taken first; the rest is read straight from the
    // socket in large pieces (the parser would read it a kilobyte at a time).
    while (buffer_.size() > 0 && uploadRemain_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), uploadRemain_));
        if (!writeUpload(static_cast<const char*>(buffer_.data().data()), n)) return;
        buffer_.consume(n);
    }
    if (uploadRemain_ == 0) return finishUpload();
    if (chunk_.size() != kUploadChunk) chunk_.resize(kUploadChunk);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), uploadRemain_));
    stream_.expires_after(kReadTimeout);
    stream_.async_read_some(boost::asio::buffer(chunk_.data(), want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->safely([&] { self->onUploadChunk(ec, n); });
    });
}

void HttpConnection::onUploadChunk(beast::error_code ec, std::size_t got) {
    if (ec) {  // the client went away: nothing of the file stays
        dropUpload();
        return shutdown();
    }
    if (writeUpload(chunk_.data(), got)) readUploadChunk();
}

// Appends to the upload's file; false when that failed and the upload was refused.
bool HttpConnection::writeUpload(const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(uploadFd_.get(), data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const bool full = errno == ENOSPC || errno == EDQUOT;
            failUpload(full ? http::status::insufficient_storage : http::status::internal_server_error,
                       full ? "磁盘空间不足" : std::string("写入失败: ") + std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    uploaded_ += size;
    uploadRemain_ -= size;
    return true;
}

void HttpConnection::finishUpload() {
    releaseChunk();
    uploadFd_.reset();
    const std::string token = uploadSession_->finishUpload(ticket_, uploaded_);
    uploadSession_.reset();
    ticket_ = {};
    sendString(http::status::ok, "application/json", Json{{"token", token}}.dump());
}

void HttpConnection::dropUpload() noexcept {
    uploadFd_.reset();
    if (!ticket_.path.empty()) {
        std::error_code ec;
        std::filesystem::remove(ticket_.path, ec);
    }
    if (uploadSession_) uploadSession_->abandonUpload(ticket_);
    uploadSession_.reset();
    ticket_ = {};
}

void HttpConnection::failUpload(http::status status, const std::string& reason) {
    dropUpload();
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

void HttpConnection::serveStatic(const StaticLookup& found) {
    const auto& req = parser_->get();
    sendFd_ = UniqueFd(::open(found.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!sendFd_ || ::fstat(sendFd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        sendFd_.reset();
        return sendError(http::status::not_found);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string etag = makeEtag(size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    http::response<http::empty_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, std::string(contentTypeFor(found.file)));
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, httpDate(st.st_mtim.tv_sec));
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
    sendHeader_ = header.str();
    sendOffset_ = first;
    sendRemain_ = req.method() == http::verb::head ? 0 : count;
    answering_ = true;
    stream_.expires_after(kReadTimeout);
    boost::asio::async_write(stream_, boost::asio::buffer(sendHeader_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] {
            if (ec) return self->shutdown();
            self->stream_.expires_never();  // the body's waits have their own timer
            self->sendFileBody();
        });
    });
}

void HttpConnection::sendFileBody() {
    auto& socket = stream_.socket();
    if (!socket.native_non_blocking()) socket.native_non_blocking(true);
    while (sendRemain_ > 0) {
        off_t offset = static_cast<off_t>(sendOffset_);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sendRemain_, 1 << 30));
        const ssize_t n = ::sendfile(socket.native_handle(), sendFd_.get(), &offset, want);
        if (n > 0) {
            sendOffset_ += static_cast<std::uint64_t>(n);
            sendRemain_ -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return awaitWritable();
        // EPIPE or ECONNRESET: the peer went away (the signal is ignored, so it ends this
        // connection only); or the file shrank under us.
        sendFd_.reset();
        return shutdown();
    }
    sendFd_.reset();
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
            if (ec) {
                self->sendFd_.reset();
                return self->shutdown();
            }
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
    chunk_.resize(16 * 1024);
    drain();
}

void HttpConnection::drain() {
    stream_.async_read_some(boost::asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->stream_.close();
        self->safely([&] { self->drain(); });
    });
}

void HttpConnection::releaseChunk() noexcept { std::vector<char>().swap(chunk_); }

void HttpConnection::shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace ui
