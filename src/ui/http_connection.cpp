#include "ui/http_connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace ui {

namespace {
constexpr std::size_t kEventBodyLimit = 1 << 20;
constexpr std::size_t kUploadChunk = 1 << 20;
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
}  // namespace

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

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, Application& app)
    : stream_(std::move(socket)), app_(app) {}

void HttpConnection::start() {
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

void HttpConnection::readHeader() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The parser checks a declared length against its limit while reading the header, so the
    // limit is lifted here and each route enforces its own. Boost 1.74 refuses every body when
    // the limit is boost::none (it compares with an empty optional): "none" is the largest value.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.clear();
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(beast::error_code ec) {
    if (ec) return shutdown();
    keepAlive_ = parser_->get().keep_alive();
    route();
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
        if (!app_.settings().staticAccess || app_.settings().staticAccess(found, Application::browserKeyOf(headerValue(req, "Cookie")))) return serveStatic(found);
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
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onSmallBody(ec, n); });
}

void HttpConnection::onSmallBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return shutdown();
    body_.append(chunk_.data(), chunk_.size() - parser_->get().body().size);
    if (body_.size() > kEventBodyLimit) {
        keepAlive_ = false;
        return sendError(http::status::payload_too_large);
    }
    if (!parser_->is_done()) return readSmallBody();
    handleEvent();
}

void HttpConnection::handleEvent() {
    Json request = Json::parse(body_, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("session") ||
        !request["session"].is_string())
        return sendString(http::status::bad_request, "application/json", jsonError("bad event"));
    const long seq = request.value("seq", 0L);
    auto session = app_.findSession(request["session"].get<std::string>());
    if (!session)
        return sendString(http::status::ok, "application/json", app_.invalidSessionAnswer(seq));
    boost::asio::post(session->strand(), [self = shared_from_this(), session, request = std::move(request)] {
        http::status status = http::status::ok;
        std::string answer;
        try {
            answer = session->handle(request);
        } catch (const std::exception& e) {
            status = http::status::bad_request;
            answer = jsonError(e.what());
        }
        boost::asio::post(self->stream_.get_executor(), [self, status, answer = std::move(answer)]() mutable {
            self->sendString(status, "application/json", std::move(answer));
        });
    });
}

void HttpConnection::handleNewSession() {
    const std::string known = Application::browserKeyOf(headerValue(parser_->get(), "Cookie"));
    boost::asio::post(app_.workers(), [self = shared_from_this(), known] {
        http::status status = http::status::ok;
        std::string page, cookie;
        try {
            auto started = self->app_.startSession(known);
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
            self->sendString(status, "text/html; charset=utf-8", std::move(page), false, cookie);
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
    } catch (const std::exception& e) {
        return failUpload(http::status::conflict, e.what());
    }
    std::error_code ec;
    auto space = std::filesystem::space(ticket_.path.parent_path(), ec);
    if (!ec && space.available < *length) return failUpload(http::status::insufficient_storage, "磁盘空间不足");
    uploadFd_ = UniqueFd(::open(ticket_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!uploadFd_) return failUpload(http::status::internal_server_error, "无法创建临时文件");
    uploadSession_ = std::move(session);
    uploaded_ = 0;
    uploadRemain_ = *length;
    chunk_.resize(kUploadChunk);
    readUploadChunk();
}

void HttpConnection::readUploadChunk() {
    if (uploadRemain_ == 0) {
        uploadFd_.reset();
        const std::string token = uploadSession_->finishUpload(ticket_, uploaded_);
        uploadSession_.reset();
        ticket_ = {};
        return sendString(http::status::ok, "application/json", Json{{"token", token}}.dump());
    }
    // Bytes that came in with the header are taken first; the rest is read straight from the
    // socket in large pieces (the parser would read it a kilobyte at a time).
    if (buffer_.size() > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), uploadRemain_));
        const auto* data = static_cast<const char*>(buffer_.data().data());
        std::copy(data, data + n, chunk_.data());
        buffer_.consume(n);
        return onUploadChunk({}, n);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), uploadRemain_));
    stream_.expires_after(kReadTimeout);
    stream_.async_read_some(boost::asio::buffer(chunk_.data(), want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onUploadChunk(ec, n); });
}

void HttpConnection::onUploadChunk(beast::error_code ec, std::size_t got) {
    if (ec) {  // the client went away: nothing of the file stays
        uploadFd_.reset();
        std::error_code removeError;
        std::filesystem::remove(ticket_.path, removeError);
        uploadSession_.reset();
        ticket_ = {};
        return shutdown();
    }
    for (std::size_t done = 0; done < got;) {
        const ssize_t n = ::write(uploadFd_.get(), chunk_.data() + done, got - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const bool full = errno == ENOSPC || errno == EDQUOT;
            return failUpload(full ? http::status::insufficient_storage : http::status::internal_server_error,
                              full ? "磁盘空间不足" : std::string("写入失败: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    uploaded_ += got;
    uploadRemain_ -= got;
    readUploadChunk();
}

void HttpConnection::failUpload(http::status status, const std::string& reason) {
    if (uploadFd_ || !ticket_.path.empty()) {
        uploadFd_.reset();
        std::error_code ec;
        std::filesystem::remove(ticket_.path, ec);
    }
    uploadSession_.reset();
    ticket_ = {};
    // The rest of the body is not read, so this connection cannot carry another request.
    keepAlive_ = false;
    sendString(status, "application/json", jsonError(reason), true);
}

// ---- static files ---------------------------------------------------------------------------

void HttpConnection::serveEmbedded(const EmbeddedFile& file) {
    const auto& req = parser_->get();
    auto res = std::make_shared<StringResponse>(http::status::ok, req.version());
    res->set(http::field::content_type, std::string(contentTypeFor(std::string(file.name))));
    res->set(http::field::cache_control, "no-cache");
    res->set("X-Content-Type-Options", "nosniff");
    if (req.method() != http::verb::head) res->body().assign(file.bytes);
    res->content_length(file.bytes.size());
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
    stream_.expires_never();
    boost::asio::async_write(stream_.socket(), boost::asio::buffer(sendHeader_),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->shutdown();
                                 self->sendFileBody();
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
        if (n < 0 && errno == EAGAIN) {
            socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                              [self = shared_from_this()](beast::error_code ec) {
                                  if (ec) return self->shutdown();
                                  self->sendFileBody();
                              });
            return;
        }
        return shutdown();  // the file shrank under us or the peer went away
    }
    sendFd_.reset();
    afterWrite(!keepAlive_, {});
}

// ---- answers --------------------------------------------------------------------------------

void HttpConnection::sendString(http::status status, std::string contentType, std::string body, bool close,
                                const std::string& cookie) {
    const auto& req = parser_->get();
    auto res = std::make_shared<StringResponse>(status, req.version());
    if (!cookie.empty()) res->set(http::field::set_cookie, cookie);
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
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
        self->afterWrite(close, ec);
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
    chunk_.resize(64 * 1024);
    drain();
}

void HttpConnection::drain() {
    stream_.async_read_some(boost::asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->stream_.close();
        self->drain();
    });
}

void HttpConnection::shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace ui
