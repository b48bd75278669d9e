#pragma once
// The event socket of one page: a WebSocket that carries the page's events as text frames, each
// answered by one text frame, one event at a time.
#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ui/application.hpp"
#include "ui/connection_registry.hpp"
#include "ui/event_request.hpp"

namespace ui {

class AccessLog;
struct RequestRecord;

// The frame that stands for an event reply: its JSON as is when it is a 200, else
// {"status":N,"error":"<reason>"}.
std::string socketFrame(const EventReply& reply);

class EventSocket : public RegisteredConnection, public std::enable_shared_from_this<EventSocket> {
public:
    using Upgrade = boost::beast::http::request<boost::beast::http::empty_body>;
    // The socket's stream names its executor, the session's strand, by its own type: behind the
    // type-erased executor of beast::tcp_stream a strand does not fit the small buffer, and each
    // of the dozen executor copies Beast and Asio make per read and write allocated one.
    using Stream = boost::beast::basic_stream<boost::asio::ip::tcp, Session::Strand>;
    // The stream of an HTTP connection whose upgrade request named a live session of the
    // browser that asks; the socket answers events of that session only, on the session's I/O context.
    EventSocket(boost::beast::tcp_stream stream, Application& app, std::shared_ptr<ConnectionRegistry> registry,
                std::shared_ptr<AccessLog> log, const std::shared_ptr<Session>& session);
    ~EventSocket() override;
    // Completes the handshake (101) and starts reading events; record describes the upgrade
    // request for the access log.
    void start(Upgrade upgrade, std::shared_ptr<RequestRecord> record);
    void shed() override;

private:
    template <class F>
    void safely(F&& step) noexcept;
    void onAccept(boost::beast::error_code ec);
    void readFrame();
    void onFrame(boost::beast::error_code ec);
    void answer(const EventReply& reply);
    void onWritten(boost::beast::error_code ec);
    void close();
    // The socket's silence is watched by one timer set to the last frame's deadline, and moved
    // on only when it fires: re-arming a timer at each frame, as the stream's own idle timeout
    // does, costs a cancelled wait and two updates of the timer heap per event.
    void watchSilence();
    void onSilenceCheck(boost::beast::error_code ec);

    using Clock = std::chrono::steady_clock;
    using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Session::Strand>;

    boost::beast::websocket::stream<Stream> ws_;
    boost::beast::flat_buffer buffer_;
    Timer silence_;
    Application& app_;
    std::shared_ptr<ConnectionRegistry> registry_;
    std::shared_ptr<AccessLog> log_;
    std::weak_ptr<Session> session_;
    Upgrade upgrade_;
    std::shared_ptr<RequestRecord> record_;
    std::string reply_;
    Clock::time_point lastHeard_;
    std::size_t partHeard_ = 0;  // how much of a frame still coming was there at the last check
    bool answering_ = false;  // an event is being handled or its answer written
    bool shed_ = false;
    bool closing_ = false;
};

}  // namespace ui
