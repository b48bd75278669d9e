#pragma once
// One keep-alive connection: reads a request header, routes it, streams its body where it is an
// upload, answers, and reads the next.
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ui/application.hpp"
#include "ui/connection_registry.hpp"
#include "ui/file_sender.hpp"
#include "ui/tus.hpp"
#include "ui/source_sender.hpp"
#include "ui/static_answer.hpp"
#include "ui/upload_receiver.hpp"

namespace ui {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The address a request comes from: the peer's, or the last hop of X-Forwarded-For (its
// fields in order) when the peer is one of the trusted proxies and that hop is an address.
std::string clientAddressOf(const std::string& peer, const std::vector<std::string>& forwardedFor,
                            const std::vector<std::string>& trustedProxies);

class AccessLog;
struct RequestRecord;

// One keep-alive HTTP connection: it reads each request's header and routes it, collects an
// event's body, hands an upload's body to an UploadReceiver and a static file to a FileSender,
// and gives its stream to an EventSocket when a page upgrades.
class HttpConnection : public RegisteredConnection, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, Application& app, std::shared_ptr<ConnectionRegistry> registry);
    ~HttpConnection() override;
    void start();
    // Closes the connection if it waits for a request; otherwise after the answer it is giving.
    void shed() override;

private:
    using Parser = http::request_parser<http::buffer_body>;
    using StringResponse = http::response<http::string_body>;

    // What the connection holds for the request in hand, one of:
    struct Waiting {};  // nothing: between requests, or an answer that needs nothing kept
    struct EventBody {  // an event's body being collected
        std::string text;
        std::vector<char> chunk;
    };
    // What an upload's body is written into: a single request's upload, or one PATCH (or creation
    // with bytes) of a resumable one. Shared with the blocking pool thread writing a piece.
    using BodyWriter = std::variant<std::shared_ptr<UploadReceiver>, std::shared_ptr<TusPatch>>;
    struct UploadBody {  // an upload's body being received (a single request's sink gives up if it is dropped)
        BodyWriter writer;
        std::uint64_t unread = 0;  // bytes of the body not read yet
        std::vector<char> filling;  // the piece being read
        std::size_t filled = 0;
        std::vector<char> spare;  // the other piece's buffer, back from its write
        bool reading = false;     // a read of the socket is in flight
        bool writing = false;     // the blocking pool writes a piece, or finishes the body
        bool cut = false;         // the client went away; what was read still goes in
        bool paused = false;      // the read was stopped to put in what a pausing client sent
    };
    struct Draining {  // what arrives after a closing answer, read and dropped
        std::vector<char> chunk;
    };
    struct SourceBody {  // a static file read from a source, shared with the blocking pool thread reading it
        std::shared_ptr<SourceSender> sender;
    };
    using RequestState = std::variant<Waiting, EventBody, UploadBody, FileSender, SourceBody, Draining>;

    // Runs a step of the connection; an exception ends this connection alone (answered 500
    // when no answer has started), never the process.
    template <class F>
    void safely(F&& step) noexcept;
    void fail(const char* what) noexcept;

    void readHeader();
    void onHeader(beast::error_code ec);
    void refuseHeader(beast::error_code ec);

    // Every request the server answers, by method and path. Adding a route is one line of
    // kRoutes: the methods, the path (exact, or every path below a prefix ending in '/') and the
    // step that answers it.
    enum Method : unsigned { kGet = 1, kHead = 2, kPost = 4, kPut = 8, kPatch = 16, kDelete = 32, kOptions = 64 };
    static constexpr unsigned kRead = kGet | kHead;
    static constexpr unsigned kAny = kGet | kHead | kPost | kPut | kPatch | kDelete | kOptions;
    enum class Match { Exact, Prefix };
    struct Route {
        unsigned methods;
        Match match;
        std::string_view path;
        void (HttpConnection::*answer)();
    };
    static const Route kRoutes[];
    void route();
    // The request's path, from an origin-form target or an absolute-form one ("http://h/p?q").
    std::string_view requestTarget() const;
    std::string clientAddress() const;
    // The access log's record of the request being answered, and its line once answered.
    void recordRequest();
    void logAnswer(unsigned status, std::uint64_t bytes) noexcept;

    // Events: the body is collected, then read and answered on the session's strand.
    void readSmallBody();
    void onSmallBody(beast::error_code ec, std::size_t);
    void handleEvent();
    void sendEventReply(const EventReply& reply);
    void handleNewSession();
    // GET /~ui/socket?session=…: the connection becomes the event socket of that session.
    void upgradeToSocket();
    // A file of the static folders, once the application allowed it.
    void serveMounted();
    void decideStaticAccess(StaticLookup found);
    void answerLiveness();
    void answerReadiness();

    // Uploads stream into their sink, which the blocking pool writes, a piece at a time.
    void beginUpload();
    void receiveBody(BodyWriter writer, std::uint64_t length);
    void readUploadPiece();
    std::size_t roomInPiece(UploadBody& upload);
    void takeBufferedBody(UploadBody& upload);
    void onUploadPiece(beast::error_code ec, std::size_t);
    void watchForPause(UploadBody& upload);
    void writeUploadPiece();
    void finishUploadBody();
    void keepPieces(std::vector<char> last);
    void reuseKeptPieces(UploadBody& upload);
    static bool keepsCutBody(const UploadBody& upload);
    void cutBody(UploadBody& upload);
    void endCutBody(UploadBody& upload);
    void dropUpload();
    template <class Step, class Then>
    void uploadStep(const void* current, Step step, Then then);
    void failUpload(http::status status, const std::string& reason);

    // Resumable uploads (/~ui/tus): the protocol is TusUploads'; this reads and answers.
    void routeTus();
    template <class Step>
    void tusStep(Step step);
    void beginTusBody(TusUploads::Begun begun);
    void sendTus(const TusAnswer& answer, bool bodyRead = false);
    // Ends this connection's PATCH from another request's thread.
    TusUploads::StopPatch patchStopper();

    // A request that announced its body with Expect: 100-continue is told to send it, then `next`.
    template <class F>
    void continueThen(F next);

    // A file of the static folders goes out after its header: with sendfile from a folder, or in
    // chunks read on the blocking pool from a mount's source. One decision (answerStatic) makes
    // the header either way; the layer's own files go out from memory.
    void serveStatic(const StaticLookup& found, const std::string& downloadName);
    StaticResource mountedResource(const StaticLookup& found, std::uint64_t size, std::string etag,
                                   std::int64_t lastModified, std::string contentType,
                                   const std::string& downloadName) const;
    std::string staticHeader(const StaticAnswer& answer) const;
    void serveFromSource(const StaticLookup& found, const std::string& downloadName);
    template <class Work>
    void onBlockingPool(Work work);
    void startSourceBody(std::shared_ptr<StaticReader> reader, std::string header, unsigned status, std::uint64_t count);
    void sendSourceChunk(std::string_view chunk);
    void endSourceBody(bool whole);
    void serveClientFile();
    void serveResource();
    // A file compiled in: under its plain name revalidated each time, under its versioned name
    // kept for good.
    void serveEmbedded(const EmbeddedFile& file, bool versioned);
    StaticRequest staticRequest() const;
    void sendFileBody();
    void awaitWritable();
    void endFileBody(bool whole);

    using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;
    // `gzipped`: the body is in gzip form already.
    void sendString(http::status status, std::string contentType, std::string body, bool close = false,
                    const std::string& cookie = {}, bool gzipped = false, const ExtraHeaders& headers = {});
    void sendError(http::status status);
    void write(std::shared_ptr<StringResponse> res);
    void afterWrite(bool close, beast::error_code ec);
    void shutdown();
    void lingeringClose();
    void drain();

    beast::tcp_stream stream_;
    const beast::tcp_stream::executor_type executor_;  // still there once the stream went to a socket
    bool upgraded_ = false;
    beast::flat_buffer buffer_;
    Application& app_;
    std::shared_ptr<ConnectionRegistry> registry_;
    bool answering_ = false;  // an answer of the current request has started going out
    bool shed_ = false;
    std::optional<Parser> parser_;
    bool keepAlive_ = true;
    bool continueSent_ = false;  // the 100 Continue of the request in hand went out
    std::shared_ptr<RequestRecord> record_;  // null when the log is off or the answer was logged
    RequestState state_;
    boost::asio::steady_timer sendTimer_;  // a reader that stops reading is let go
    boost::asio::steady_timer pauseTimer_;  // a resumable upload's client that pauses
    std::vector<std::vector<char>> keptPieces_;  // the last body's piece buffers, for the next one
    boost::asio::steady_timer keptTimer_;        // lets them go if no body comes soon
};

}  // namespace ui
