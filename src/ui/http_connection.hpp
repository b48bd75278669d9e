#pragma once
// One keep-alive connection: reads a request header, routes it, streams its body where it is an
// upload, answers, and reads the next.
#include <memory>
#include <optional>
#include <string>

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

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, Application& app);
    void start();

private:
    using Parser = http::request_parser<http::buffer_body>;
    using StringResponse = http::response<http::string_body>;

    void readHeader();
    void onHeader(beast::error_code ec);
    void route();

    // Small bodies (events) are collected into a string.
    void readSmallBody();
    void onSmallBody(beast::error_code ec, std::size_t);
    void handleEvent();
    void handleNewSession();

    // Uploads stream into a file of the session's temporary folder.
    void beginUpload();
    void readUploadChunk();
    void onUploadChunk(beast::error_code ec, std::size_t);
    void failUpload(http::status status, const std::string& reason);

    // Static files go out with sendfile after their header.
    void serveStatic(const StaticLookup& found);
    void serveEmbedded(const EmbeddedFile& file);
    void sendFileBody();

    void sendString(http::status status, std::string contentType, std::string body, bool close = false,
                    const std::string& cookie = {});
    void sendError(http::status status);
    void write(std::shared_ptr<StringResponse> res);
    void afterWrite(bool close, beast::error_code ec);
    void shutdown();
    void lingeringClose();
    void drain();

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Application& app_;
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
};

}  // namespace ui
