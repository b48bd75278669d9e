#include "ui/event_socket.hpp"

#include <unistd.h>

#include <iostream>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "ui/access_log.hpp"
#include "ui/event_relay.hpp"
#include "ui/static_files.hpp"

namespace ui {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {
// The stream moved onto its session's strand, its descriptor handed over: an event socket runs
// where its session does, so that each event is read, answered and its reply written on one
// thread, and the socket's completions and the session's handlers are one queue (entering the
// session from a read, and the socket from an answer, is a call, not a hand-off).
EventSocket::Stream onStrand(beast::tcp_stream stream, const Session::Strand& strand) {
    auto socket = stream.release_socket();
    const auto protocol = socket.local_endpoint().protocol();
    const int fd = socket.release();
    try {
        return EventSocket::Stream(strand, protocol, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::string errorFrame(int status, const std::string& reason) {
    return jsonText(Json{{"status", status}, {"error", reason}});
}
}  // namespace

std::string socketFrame(const EventReply& reply) {
    if (reply.status == 200) return reply.body;
    const Json body = Json::parse(reply.body, nullptr, false);
    std::string reason = "error";
    if (body.is_object() && body.contains("error") && body["error"].is_string()) reason = body["error"].get<std::string>();
    return errorFrame(reply.status, reason);
}

EventSocket::EventSocket(beast::tcp_stream stream, Application& app, std::shared_ptr<ConnectionRegistry> registry,
                         std::shared_ptr<AccessLog> log, const std::shared_ptr<Session>& session)
    : ws_(onStrand(std::move(stream), session->strand())), silence_(ws_.get_executor()), app_(app), registry_(std::move(registry)), log_(std::move(log)), session_(session) {}

EventSocket::~EventSocket() { registry_->leave(this); }

template <class F>
void EventSocket::safely(F&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        const auto session = session_.lock();
        std::cerr << "event socket of session " << (session ? std::to_string(session->serial()) : "?")
                  << " failed: " << e.what() << std::endl;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    } catch (...) {
        std::cerr << "event socket failed: unknown exception" << std::endl;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }
}

void EventSocket::start(Upgrade upgrade, std::shared_ptr<RequestRecord> record) {
    upgrade_ = std::move(upgrade);
    record_ = std::move(record);
    // The stream's own timer gives way to the socket's: the handshake and the closing one have
    // the stream's timeouts; silence once open is watched by the socket itself.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { lastHeard_ = Clock::now(); });
    ws_.read_message_max(kEventBodyLimit);
    if (const auto& c = app_.settings().socketCompression; c.enabled) {
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.server_max_window_bits = c.windowBits;
        pmd.client_max_window_bits = c.windowBits;  // when the browser lets us choose
        pmd.server_no_context_takeover = true;
        pmd.compLevel = c.level;
        pmd.memLevel = c.memLevel;
        ws_.set_option(pmd);
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::date, httpDate(std::time(nullptr))); }));
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
        self->safely([&] { self->onAccept(ec); });
    });
}

void EventSocket::onAccept(beast::error_code ec) {
    if (log_ && record_) log_->request(*record_, ec ? 400 : 101, 0);
    record_.reset();
    upgrade_ = {};
    if (ec) return;
    lastHeard_ = Clock::now();
    watchSilence();
    readFrame();
}

void EventSocket::watchSilence() {
    silence_.expires_at(lastHeard_ + app_.settings().socketIdleTimeout);
    // The wait does not keep the socket: when its reads end, the socket goes and the wait with it.
    silence_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock()) self->safely([&] { self->onSilenceCheck(ec); });
    });
}

void EventSocket::onSilenceCheck(beast::error_code ec) {
    if (ec || !ws_.is_open()) return;
    // An answer on its way (a handler waiting on a busy database) is not the peer's silence, and
    // nor is a long frame still coming over a slow link: its bytes gather in the buffer.
    if (answering_ || buffer_.size() != partHeard_) lastHeard_ = Clock::now();
    partHeard_ = buffer_.size();
    if (Clock::now() < lastHeard_ + app_.settings().socketIdleTimeout) return watchSilence();
    // Silent past the timeout: the peer is gone without a word. Closing the descriptor ends the read.
    beast::get_lowest_layer(ws_).socket().close(ec);
}

void EventSocket::shed() {
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->shed_ = true;
        // A socket waiting for an event closes now; one answering closes after its answer.
        if (!self->answering_) self->safely([&] { self->close(); });
    });
}

void EventSocket::readFrame() {
    if (shed_) return close();
    answering_ = false;
    registry_->idle(this);
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] { self->onFrame(ec); });
    });
}

void EventSocket::onFrame(beast::error_code ec) {
    registry_->busy(this);
    lastHeard_ = Clock::now();
    // Closed by the peer, timed out, or a frame over the limit (the stream has closed it with
    // "message too big"): nothing more to do here.
    if (ec) return;
    answering_ = true;
    if (!ws_.got_text()) {
        buffer_.consume(buffer_.size());
        return answer(EventReply::refused(400, "events are text frames"));
    }
    const std::string body = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    const auto served = session_.lock();
    ReadEvent read = app_.readEvent(body, served);
    if (!read.session) return answer(read.reply);
    if (read.session != served)
        return answer(EventReply::refused(400, "event of another session"));
    answerOnStrand(std::move(read), ws_.get_executor(), [self = shared_from_this()](EventReply reply) {
        self->safely([&] { self->answer(reply); });
    });
}

void EventSocket::answer(const EventReply& reply) {
    reply_ = socketFrame(reply);
    ws_.async_write(boost::asio::buffer(reply_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->safely([&] { self->onWritten(ec); });
    });
}

void EventSocket::onWritten(beast::error_code ec) {
    std::string().swap(reply_);
    if (ec) return;
    readFrame();
}

void EventSocket::close() {
    if (closing_ || !ws_.is_open()) return;
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
}

}  // namespace ui
