#pragma once
// One keep-alive connection: reads a request header, routes it, streams its body where it is an
// upload, answers, and reads the next.
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ui/application.hpp"

namespace ui {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// The address a request comes from: the peer's, or the last hop of X-Forwarded-For (its
// fields in order) when the peer is one of the trusted proxies and that hop is an address.
std::string clientAddressOf(const std::string& peer, const std::vector<std::string>& forwardedFor,
                            const std::vector<std::string>& trustedProxies);

class HttpConnection;

// The open connections, and which of them wait for a request between others, longest first.
// Shared by the server and its connections, so either may go first.
class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t cap) : cap_(cap) {}
    // Counts in a new connection. At the cap the connection idle longest is closed to make room;
    // false when none is idle (the new one is to be refused).
    bool admit(const std::shared_ptr<HttpConnection>& c);
    void idle(const std::shared_ptr<HttpConnection>& c);
    void busy(const HttpConnection* c);
    void leave(const HttpConnection* c);
    std::size_t size() const;
    std::size_t cap() const noexcept { return cap_; }

private:
    using IdleList = std::list<std::pair<const HttpConnection*, std::weak_ptr<HttpConnection>>>;
    mutable std::mutex mutex_;
    std::size_t cap_;
    IdleList idle_;
    std::unordered_map<const HttpConnection*, IdleList::iterator> open_;  // end() when busy
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, Application& app, std::shared_ptr<ConnectionRegistry> registry);
    ~HttpConnection();
    void start();
    // Closes the connection if it waits for a request; otherwise after the answer it is giving.
    void shed();

private:
    using Parser = http::request_parser<http::buffer_body>;
    using StringResponse = http::response<http::string_body>;

    // Runs a step of the connection; an exception ends this connection alone (answered 500
    // when no answer has started), never the process.
    template <class F>
    void safely(F&& step) noexcept;
    void fail(const char* what) noexcept;

    void readHeader();
    void onHeader(beast::error_code ec);
    void refuseHeader(beast::error_code ec);
    void route();
    std::string clientAddress() const;

    // Small bodies (events) are collected into a string.
    void readSmallBody();
    void onSmallBody(beast::error_code ec, std::size_t);
    void handleEvent();
    void sendEventReply(const EventReply& reply);
    void handleNewSession();

    // Uploads stream into a file of the session's temporary folder.
    void beginUpload();
    void readUploadChunk();
    void onUploadChunk(beast::error_code ec, std::size_t);
    bool writeUpload(const char* data, std::size_t size);
    void finishUpload();
    void failUpload(http::status status, const std::string& reason);
    void dropUpload() noexcept;

    // Static files go out with sendfile after their header.
    void serveStatic(const StaticLookup& found);
    void serveEmbedded(const EmbeddedFile& file);
    void sendFileBody();
    void awaitWritable();

    void sendString(http::status status, std::string contentType, std::string body, bool close = false,
                    const std::string& cookie = {});
    void sendError(http::status status);
    void write(std::shared_ptr<StringResponse> res);
    void afterWrite(bool close, beast::error_code ec);
    void shutdown();
    void lingeringClose();
    void drain();
    void releaseChunk() noexcept;

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Application& app_;
    std::shared_ptr<ConnectionRegistry> registry_;
    bool answering_ = false;  // an answer of the current request has started going out
    bool shed_ = false;
    std::optional<Parser> parser_;
    std::string body_;
    std::vector<char> chunk_;
    bool keepAlive_ = true;

    // Upload in progress.
    std::shared_ptr<Session> uploadSession_;
    Session::UploadTicket ticket_;
    UniqueFd uploadFd_;
    std::uint64_t uploaded_ = 0;
    std::uint64_t uploadRemain_ = 0;

    // File being sent.
    UniqueFd sendFd_;
    std::uint64_t sendOffset_ = 0;
    std::uint64_t sendRemain_ = 0;
    std::string sendHeader_;
    boost::asio::steady_timer sendTimer_;  // a reader that stops reading is let go
};

}  // namespace ui
