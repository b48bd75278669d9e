// The load tool of the benchmarks. Modes against a running server:
//   load events   --port P [--sessions 100] [--seconds 10] [--transport post|socket] [--control tmSYS]
//       every session sends timer events back to back, over POST /~ui/event on its own
//       keep-alive connection or over its event socket; prints round trips per second and the
//       latency percentiles.
//   load echo     --port P [--sessions 100] [--seconds 10] [--path /]
//       the same frames, back to back, to a bare WebSocket echo server (each must come back).
//   load http     --port P --path /x [--sessions 100] [--seconds 10]
//       GET of one path, back to back on keep-alive connections (each must answer 200).
//   load ticks    --port P [--sessions 10000] [--seconds 20] [--interval-ms 1000]
//       open pages whose clock ticks: every session sends one timer event per interval over its
//       socket (a tick due while the last is unanswered waits, one at most, as the browser's
//       does); counts ticks sent and answered and their latency. With --echo, the same frames
//       to a bare WebSocket echo server at --path, one per interval: the peer of the ticks.
//   load sessions --port P [--count 1000] [--parallel 4] [--filled]
//       opens that many sessions (GET /) and leaves them idle in the server; with --filled, each
//       opens the login and registration dialogs and sends every edit of them 64 KiB of text.
//   load upload   --port P --file PATH [--user NAME [--share]] [--control-name upFile] [--button btnUpload]
//       with --user, registers that user through the registration dialog and signs in through
//       the login dialog (a fresh random password); opens the upload window with a click on
//       the button, streams the file as the body of one upload and sends the uploaded event;
//       with --share, shares the stored file and prints its address from the download dialog;
//       with --tus-chunk BYTES, sends the file as a resumable upload (/~ui/tus) in PATCHes of
//       that many bytes on one keep-alive connection instead of one request. With --ready-file
//       PATH it writes PATH once signed in with the window open and waits until PATH is gone
//       before it sends a byte, so that a measure can start there (the password hashes of
//       signing in are not the upload's).
// All modes take --host (default 127.0.0.1) and --threads (default 2); the round-trip modes take
// --setup-parallel (sessions set up at once, default 64) and --server-pid PID (the server's CPU
// over the measured window and its resident memory at the end are reported too). Results go to
// stdout as one line of key=value pairs; notes and errors go to stderr.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kUploadPiece = 1 << 20;

const char* kUsage =
    "usage:\n"
    "  load events   --port P [--sessions N] [--seconds S] [--transport post|socket] [--control NAME]\n"
    "  load echo     --port P [--sessions N] [--seconds S] [--path PATH]\n"
    "  load http     --port P --path PATH [--sessions N] [--seconds S]\n"
    "  load ticks    --port P [--sessions N] [--seconds S] [--interval-ms MS] [--drain-seconds S] [--echo [--path PATH]]\n"
    "  load sessions --port P [--count N] [--parallel C] [--filled]\n"
    "  load upload   --port P --file PATH [--user NAME [--share]] [--control-name NAME] [--button NAME]\n"
    "                [--tus-chunk BYTES] [--ready-file PATH]\n"
    "  load list     --port P [--deflate]   (the document list again over the socket: its size on the wire)\n"
    "  every mode: [--host H] [--threads T]; round trips and ticks: [--setup-parallel N] [--server-pid PID]\n"
    "  sockets: [--deflate] offers permessage-deflate\n";

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    int sessions = 100;
    bool sessionsGiven = false;
    double seconds = 10;
    std::string control = "tmSYS";
    std::string transport = "post";
    std::string path = "/";
    int threads = 2;
    int intervalMs = 1000;
    int drainSeconds = 10;
    int setupParallel = 64;
    int serverPid = 0;
    int count = 1000;
    int parallel = 4;
    std::string file;
    std::string readyFile;  // upload: written once signed in; the bytes go once it is removed
    std::string controlName = "upFile";
    std::string button = "btnUpload";
    std::string user;
    bool share = false;
    bool echo = false;
    bool filled = false;
    bool deflate = false;
    std::uint64_t tusChunk = 0;  // 0: one request
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int toInt(const std::string& option, const std::string& v, int min, int max) {
    std::size_t used = 0;
    int n = 0;
    try {
        n = std::stoi(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v.size() || n < min || n > max)
        throw UsageError(option + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not " + v);
    return n;
}

Options parseOptions(int argc, char** argv) {
    if (argc < 2) throw UsageError("no mode given");
    Options o;
    o.mode = argv[1];
    static const std::string_view modes[] = {"events", "echo", "http", "ticks", "sessions", "upload", "list"};
    if (std::find(std::begin(modes), std::end(modes), o.mode) == std::end(modes)) throw UsageError("unknown mode " + o.mode);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--share" || arg == "--filled" || arg == "--deflate" || arg == "--echo") {
            (arg == "--share" ? o.share : arg == "--filled" ? o.filled : arg == "--echo" ? o.echo : o.deflate) = true;
            continue;
        }
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        const std::string v = argv[++i];
        if (arg == "--host") o.host = v;
        else if (arg == "--port") o.port = static_cast<unsigned short>(toInt(arg, v, 1, 65535));
        else if (arg == "--sessions") o.sessions = toInt(arg, v, 1, 100000), o.sessionsGiven = true;
        else if (arg == "--seconds") o.seconds = toInt(arg, v, 1, 86400);
        else if (arg == "--control") o.control = v;
        else if (arg == "--transport") o.transport = v;
        else if (arg == "--path") o.path = v;
        else if (arg == "--threads") o.threads = toInt(arg, v, 1, 256);
        else if (arg == "--interval-ms") o.intervalMs = toInt(arg, v, 1, 3600000);
        else if (arg == "--drain-seconds") o.drainSeconds = toInt(arg, v, 1, 3600);
        else if (arg == "--setup-parallel") o.setupParallel = toInt(arg, v, 1, 100000);
        else if (arg == "--server-pid") o.serverPid = toInt(arg, v, 1, 1 << 30);
        else if (arg == "--count") o.count = toInt(arg, v, 1, 10000000);
        else if (arg == "--parallel") o.parallel = toInt(arg, v, 1, 256);
        else if (arg == "--file") o.file = v;
        else if (arg == "--ready-file") o.readyFile = v;
        else if (arg == "--control-name") o.controlName = v;
        else if (arg == "--button") o.button = v;
        else if (arg == "--user") o.user = v;
        else if (arg == "--tus-chunk") o.tusChunk = static_cast<std::uint64_t>(toInt(arg, v, 1, 1 << 30));
        else throw UsageError("unknown option " + arg);
    }
    if (o.port == 0) throw UsageError("--port is required");
    if (o.transport != "post" && o.transport != "socket") throw UsageError("--transport is post or socket");
    if (o.mode == "upload" && o.file.empty()) throw UsageError("--file is required for upload");
    if (o.mode == "http" && o.path == "/") throw UsageError("--path is required for http");
    if (o.share && o.user.empty()) throw UsageError("--share needs --user: only a signed-in user shares");
    if (o.mode == "ticks" && !o.sessionsGiven) o.sessions = 10000;
    if (o.echo && o.mode != "ticks") throw UsageError("--echo is an option of ticks");
    return o;
}

tcp::endpoint endpointOf(const Options& o) {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("cannot resolve " + o.host);
    return results.begin()->endpoint();
}

// ---- the page as its answers describe it ----------------------------------------------------

struct PageControl {
    int id = 0;
    std::string type;
};

struct FormInfo {
    int id = 0;
    std::string kind;
    std::map<std::string, PageControl> controls;  // by name
};

// The forms an answer describes, by name.
std::map<std::string, FormInfo> formsOf(const Json& answer) {
    std::map<std::string, FormInfo> forms;
    for (const auto& op : answer.value("changes", Json::array())) {
        if (op.value("op", "") != "form") continue;
        FormInfo f{op.at("id").get<int>(), op.value("kind", ""), {}};
        for (const auto& c : op.value("controls", Json::array()))
            f.controls.emplace(c.at("name").get<std::string>(), PageControl{c.at("id").get<int>(), c.value("type", "")});
        forms[op.value("name", "")] = std::move(f);
    }
    return forms;
}

struct Boot {
    std::string session;
    int pageId = 0;
    std::map<std::string, PageControl> controls;  // of the page, by name
    std::map<std::string, FormInfo> forms;
};

Boot parseBoot(const std::string& html) {
    static constexpr std::string_view open = "<script type=\"application/json\" id=\"ui-boot\">";
    const auto start = html.find(open);
    if (start == std::string::npos) throw std::runtime_error("the page has no boot data");
    const auto from = start + open.size();
    const auto end = html.find("</script>", from);
    if (end == std::string::npos) throw std::runtime_error("the boot data is not closed");
    const Json boot = Json::parse(html.begin() + static_cast<std::ptrdiff_t>(from),
                                  html.begin() + static_cast<std::ptrdiff_t>(end));
    Boot b;
    b.session = boot.at("session").get<std::string>();
    if (b.session.empty()) throw std::runtime_error("the boot data has an empty session id");
    b.forms = formsOf(boot.at("answer"));
    for (const auto& [name, f] : b.forms) {
        if (f.kind != "page") continue;
        b.pageId = f.id;
        b.controls = f.controls;
        break;
    }
    if (b.pageId == 0) throw std::runtime_error("the boot data describes no page form");
    return b;
}

// The cookies an answer sets, as a Cookie header sends them back ("a=1; b=2"), or empty: the
// layer's browser cookie, and a front's cookie that pins the browser to its server.
std::string browserCookie(const http::fields& fields) {
    std::string cookies;
    auto [from, to] = fields.equal_range(http::field::set_cookie);
    for (auto it = from; it != to; ++it) {
        const auto raw = it->value();
        const std::string_view v(raw.data(), raw.size());
        if (!cookies.empty()) cookies += "; ";
        cookies += v.substr(0, v.find(';'));
    }
    return cookies;
}

// The body of an event request; the session id is hex, but it is quoted by the JSON writer all
// the same.
std::string eventBody(const std::string& quotedSession, long seq, std::string_view type, int id) {
    std::string body;
    body.reserve(quotedSession.size() + 96);
    body += "{\"session\":";
    body += quotedSession;
    body += ",\"seq\":";
    body += std::to_string(seq);
    body += ",\"values\":[],\"event\":{\"type\":\"";
    body += type;
    body += "\",\"id\":";
    body += std::to_string(id);
    body += "}}";
    return body;
}

// Whether an event answer is the ordinary answer to that event: its own seq and a list of
// changes (not an end-of-session document, not a refusal). A scan rather than a parse, so that
// checking costs the load tool the same little on every transport; a quote inside a string of
// the answer is escaped, so the keys cannot be matched inside the changes.
bool isAnswerTo(std::string_view body, long seq) {
    const std::string key = "\"seq\":" + std::to_string(seq);
    const auto at = body.find(key);
    if (at == std::string_view::npos) return false;
    const auto after = at + key.size();
    if (after >= body.size() || (body[after] != ',' && body[after] != '}')) return false;
    return body.find("\"changes\":") != std::string_view::npos;
}

// ---- measures -----------------------------------------------------------------------------

// Nearest-rank percentile of sorted values, in milliseconds.
double percentileMs(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1e6;
}

// CPU seconds (user and system) this process has used so far.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU seconds (utime + stime) another process has used so far, from /proc/PID/stat; -1 if gone.
double processCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int n = 3; n <= 15 && fields >> f; ++n) {
        if (n == 14) utime = std::stod(f);
        if (n == 15) stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's resident memory in KiB, from /proc/PID/status; -1 if gone.
long processRssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; in >> key;) {
        if (key == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// What one client measured; written on its strand, read after the io threads are joined.
struct Tally {
    std::vector<std::int64_t> latenciesNs;
    long sent = 0;
    long answered = 0;
    long late = 0;    // answered after the deadline of a back-to-back run: not counted
    long due = 0;     // ticks that fell due
    long merged = 0;  // ticks that fell due while one already waited
};

// ---- round-trip and tick clients ------------------------------------------------------------

// What the clients of one run do.
enum class Work {
    PostEvents,    // timer events over POST /~ui/event, back to back
    GetPath,       // GET of one path, back to back
    SocketEvents,  // timer events over the event socket, back to back
    Echo,          // the same frames to an echo server, back to back
    Ticks,         // timer events over the event socket, one per interval
    EchoTicks,     // the same frames to an echo server, one per interval
};

class Client;

// State the clients of one run share: set before they start, read-only while they run, but for
// the counters of the setup.
struct Run {
    Work work = Work::PostEvents;
    tcp::endpoint endpoint;
    std::string host;
    std::string path;
    std::string control;
    std::chrono::milliseconds interval{1000};
    bool deflate = false;  // the sockets offer permessage-deflate
    Clock::time_point start;
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<std::shared_ptr<Client>> clients;
    std::latch* setupDone = nullptr;
    std::atomic<std::size_t> nextSetup{0};
    std::atomic<std::size_t> finished{0};  // done measuring
    std::atomic<std::size_t> closed{0};    // closed in good order after that

    bool usesSocket() const { return work != Work::PostEvents && work != Work::GetPath; }
    bool isApp() const { return work == Work::PostEvents || work == Work::SocketEvents || work == Work::Ticks; }
    bool ticks() const { return work == Work::Ticks || work == Work::EchoTicks; }
    bool echoes() const { return work == Work::Echo || work == Work::EchoTicks; }

    // Starts the setup of the next client not yet started, if any.
    void setupNext();
};

// One session (or one connection of the plain modes) on its own connection and strand.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& io, Run& run, std::size_t index)
        : ws_(asio::make_strand(io)), timer_(ws_.get_executor()), run_(run), index_(index) {}

    void setup() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->connect(); });
    }

    // Posted once every client is set up; the run's deadline is set by then.
    void start() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->begin(); });
    }

    // Ends the client where it stands: a run past its hard stop, or a closing handshake that
    // has had its time.
    void abort() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->aborted_ = true;
            self->timer_.cancel();
            beast::error_code ec;
            self->tcp().socket().close(ec);
            self->finish();
        });
    }

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const std::string& targetType() const { return targetType_; }
    const Tally& tally() const { return tally_; }

private:
    beast::tcp_stream& tcp() { return ws_.next_layer(); }

    void connect() {
        tcp().expires_after(kRequestTimeout);
        tcp().async_connect(run_.endpoint, [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
    }

    void onConnect(beast::error_code ec) {
        if (ec) return failSetup("connect: " + ec.message());
        beast::error_code ignored;
        tcp().socket().set_option(tcp::no_delay(true), ignored);
        if (!run_.isApp()) {
            quotedSession_ = Json(std::string(64, '0')).dump();
            targetType_ = "timer";
            targetId_ = 1;
            return run_.usesSocket() ? handshake(run_.path) : setupDone();
        }
        req_ = {http::verb::get, "/", 11};
        req_.set(http::field::host, run_.host);
        req_.prepare_payload();
        exchange([self = shared_from_this()](beast::error_code e) { self->onBoot(e); });
    }

    void onBoot(beast::error_code ec) {
        if (ec) return failSetup("GET /: " + ec.message());
        if (res_.result() != http::status::ok) return failSetup("GET / answered " + std::to_string(res_.result_int()));
        std::string session;
        try {
            const Boot boot = parseBoot(res_.body());
            session = boot.session;
            quotedSession_ = Json(boot.session).dump();
            auto it = boot.controls.find(run_.control);
            if (it != boot.controls.end() && it->second.type == "timer") {
                targetType_ = "timer";
                targetId_ = it->second.id;
            } else {
                targetType_ = "click";
                targetId_ = boot.pageId;
            }
        } catch (const std::exception& e) {
            return failSetup(std::string("boot data: ") + e.what());
        }
        cookie_ = browserCookie(res_.base());
        if (!run_.usesSocket()) return setupDone();
        handshake("/~ui/socket?session=" + session);
    }

    void handshake(const std::string& target) {
        // The socket keeps its own timeouts; the stream under it keeps none.
        tcp().expires_never();
        websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
        t.handshake_timeout = kRequestTimeout;
        ws_.set_option(t);
        if (run_.deflate) {
            websocket::permessage_deflate pmd;
            pmd.client_enable = true;
            ws_.set_option(pmd);
        }
        ws_.set_option(websocket::stream_base::decorator([cookie = cookie_](websocket::request_type& req) {
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
        ws_.async_handshake(upgrade_, run_.host, target, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->failSetup("socket upgrade: " + ec.message() + " (answered " +
                                       std::to_string(self->upgrade_.result_int()) + ")");
            self->ws_.text(true);
            self->setupDone();
        });
    }

    void setupDone() {
        ready_ = true;
        run_.setupDone->count_down();
        run_.setupNext();
    }

    void failSetup(std::string what) {
        error_ = std::move(what);
        beast::error_code ec;
        tcp().socket().close(ec);
        done_ = true;
        run_.setupDone->count_down();
        run_.setupNext();
    }

    void begin() {
        if (!ready_) return;
        if (!run_.ticks()) return send();
        // The clocks of the pages tick out of step, spread over one interval.
        const auto phase = run_.interval * static_cast<long>(index_) / static_cast<long>(run_.clients.size());
        nextTick_ = run_.start + std::chrono::duration_cast<Clock::duration>(phase);
        scheduleTick();
    }

    void scheduleTick() {
        if (nextTick_ >= run_.deadline) {
            ticksOver_ = true;
            if (!inFlight_) close();
            return;
        }
        timer_.expires_at(nextTick_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->done_) self->onTick();
        });
    }

    void onTick() {
        ++tally_.due;
        if (inFlight_) {
            if (queued_) ++tally_.merged;
            queued_ = true;
        } else {
            send();
        }
        nextTick_ += std::chrono::duration_cast<Clock::duration>(run_.interval);
        scheduleTick();
    }

    void send() {
        ++seq_;
        ++tally_.sent;
        inFlight_ = true;
        if (run_.work == Work::GetPath || run_.work == Work::PostEvents) {
            if (run_.work == Work::GetPath) {
                req_ = {http::verb::get, run_.path, 11};
                req_.set(http::field::host, run_.host);
            } else {
                req_ = {http::verb::post, "/~ui/event", 11};
                req_.set(http::field::host, run_.host);
                req_.set(http::field::content_type, "application/json");
                if (!cookie_.empty()) req_.set(http::field::cookie, cookie_);
                req_.body() = eventBody(quotedSession_, seq_, targetType_, targetId_);
            }
            req_.prepare_payload();
            sent_ = Clock::now();
            return exchange([self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail("request " + std::to_string(self->seq_) + ": " + ec.message());
                if (self->res_.result() != http::status::ok)
                    return self->fail("request " + std::to_string(self->seq_) + " answered " +
                                      std::to_string(self->res_.result_int()) + ": " + self->res_.body().substr(0, 200));
                self->onAnswer(self->res_.body());
            });
        }
        frame_ = eventBody(quotedSession_, seq_, targetType_, targetId_);
        sent_ = Clock::now();
        ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail("frame " + std::to_string(self->seq_) + ": " + ec.message());
            self->inbox_.clear();
            self->ws_.async_read(self->inbox_, [self](beast::error_code e, std::size_t) {
                if (e) return self->fail("answer " + std::to_string(self->seq_) + ": " + e.message());
                const auto data = self->inbox_.cdata();
                self->onAnswer(std::string_view(static_cast<const char*>(data.data()), data.size()));
            });
        });
    }

    void onAnswer(std::string_view body) {
        const auto now = Clock::now();
        inFlight_ = false;
        const bool good = run_.work == Work::GetPath ? true
                          : run_.echoes()            ? body == frame_
                                                     : isAnswerTo(body, seq_);
        if (!good) return fail("answer " + std::to_string(seq_) + " is not the answer: " + std::string(body.substr(0, 200)));
        ++tally_.answered;
        if (run_.ticks()) {
            tally_.latenciesNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_).count());
            if (queued_) {
                queued_ = false;
                return send();
            }
            if (ticksOver_) close();
            return;
        }
        // Round trips that end after the deadline are not counted: the rate is over the run's
        // own length.
        if (now <= run_.deadline)
            tally_.latenciesNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_).count());
        else
            ++tally_.late;
        if (now < run_.deadline) return send();
        close();
    }

    template <class Next>
    void exchange(Next next) {
        tcp().expires_after(kRequestTimeout);
        http::async_write(tcp(), req_, [self = shared_from_this(), next](beast::error_code ec, std::size_t) mutable {
            if (ec) return next(ec);
            self->res_ = {};
            self->tcp().expires_after(kRequestTimeout);
            http::async_read(self->tcp(), self->buffer_, self->res_,
                             [next](beast::error_code e, std::size_t) mutable { next(e); });
        });
    }

    void fail(std::string what) {
        if (aborted_ || done_) return;
        error_ = std::move(what);
        timer_.cancel();
        beast::error_code ec;
        tcp().socket().close(ec);
        finish();
    }

    void close() {
        if (done_) return;
        if (!run_.usesSocket()) {
            beast::error_code ec;
            tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
            tcp().socket().close(ec);
            finish();
            run_.closed.fetch_add(1);
            return;
        }
        finish();
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            beast::error_code ec;
            self->tcp().socket().close(ec);
            self->run_.closed.fetch_add(1);
        });
    }

    void finish() {
        if (done_) return;
        done_ = true;
        run_.finished.fetch_add(1);
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer timer_;
    Run& run_;
    std::size_t index_;
    beast::flat_buffer buffer_;
    beast::flat_buffer inbox_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
    websocket::response_type upgrade_;
    std::string frame_;
    std::string quotedSession_;
    std::string cookie_;
    std::string targetType_;
    int targetId_ = 0;
    long seq_ = 0;
    Clock::time_point sent_;
    Clock::time_point nextTick_;
    bool inFlight_ = false;
    bool queued_ = false;
    bool ticksOver_ = false;
    bool ready_ = false;
    bool done_ = false;
    bool aborted_ = false;
    std::string error_;
    Tally tally_;
};

void Run::setupNext() {
    const std::size_t i = nextSetup.fetch_add(1);
    if (i < clients.size()) clients[i]->setup();
}

// One context per thread, each run by its thread alone: a client's completions never wake
// another thread, so the tool spends its cores on the clients, not on handing work around.
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;
using WorkGuards = std::vector<asio::executor_work_guard<asio::io_context::executor_type>>;

void runThreads(Contexts& contexts, WorkGuards& guards, std::vector<std::thread>& threads) {
    for (auto& c : contexts) {
        guards.push_back(asio::make_work_guard(*c));
        threads.emplace_back([&io = *c] { io.run(); });
    }
}

Work workOf(const Options& o) {
    if (o.mode == "http") return Work::GetPath;
    if (o.mode == "echo") return Work::Echo;
    if (o.mode == "ticks") return o.echo ? Work::EchoTicks : Work::Ticks;
    return o.transport == "socket" ? Work::SocketEvents : Work::PostEvents;
}

// The round-trip modes and the ticks: set every client up, run them for the given seconds,
// then report what they measured.
int runClients(const Options& o) {
    Contexts contexts;
    for (int i = 0; i < o.threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    std::latch setupDone(o.sessions);
    Run run;
    run.work = workOf(o);
    run.endpoint = endpointOf(o);
    run.host = o.host;
    run.path = o.path;
    run.control = o.control;
    run.interval = std::chrono::milliseconds(o.intervalMs);
    run.deflate = o.deflate;
    run.setupDone = &setupDone;
    run.clients.reserve(static_cast<std::size_t>(o.sessions));
    for (int i = 0; i < o.sessions; ++i)
        run.clients.push_back(std::make_shared<Client>(*contexts[static_cast<std::size_t>(i) % contexts.size()], run,
                                                       static_cast<std::size_t>(i)));

    // Setting up: a few clients at a time connect (and load their page, and upgrade). The guards
    // keep the threads in run() between the end of the setup and the start.
    WorkGuards guards;
    std::vector<std::thread> threads;
    const auto setupStart = Clock::now();
    for (int i = 0; i < std::min(o.setupParallel, o.sessions); ++i) run.setupNext();
    runThreads(contexts, guards, threads);
    setupDone.wait();
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

    std::size_t failed = 0;
    for (auto& c : run.clients) {
        if (!c->ready()) {
            if (failed++ == 0) std::cerr << "load: setup failed: " << c->error() << "\n";
        }
    }
    if (failed > 0) {
        for (auto& c : run.clients) c->abort();
        guards.clear();
        for (auto& t : threads) t.join();
        std::cerr << "load: " << failed << " of " << o.sessions << " clients could not be set up\n";
        return 1;
    }
    const std::string type = run.clients.front()->targetType();
    std::cerr << "load: " << o.sessions << " clients set up in " << setupSeconds << " s";
    if (run.isApp())
        std::cerr << (type == "timer" ? "; sending timer events to " + o.control
                                      : "; the page has no timer " + o.control + ", sending clicks on the page form");
    std::cerr << "\n";

    // The clients read the start and the deadline only from handlers posted after this point.
    const double cpuStart = cpuSeconds();
    const double serverCpuStart = o.serverPid ? processCpuSeconds(o.serverPid) : 0;
    run.start = Clock::now();
    run.deadline = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (auto& c : run.clients) c->start();
    // The window ends at the deadline; the answers still on their way get the drain time.
    const auto hardStop = run.deadline + std::chrono::seconds(o.drainSeconds);
    std::this_thread::sleep_until(run.deadline);
    const double cpuUsed = cpuSeconds() - cpuStart;
    const double serverCpu = o.serverPid ? processCpuSeconds(o.serverPid) - serverCpuStart : 0;
    const long serverRss = o.serverPid ? processRssKiB(o.serverPid) : 0;
    while (run.finished.load() < run.clients.size() && Clock::now() < hardStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t unfinished = run.clients.size() - run.finished.load();
    // The sockets close with a closing handshake, which gets a few seconds more.
    const auto closeStop = Clock::now() + std::chrono::seconds(3);
    while (run.closed.load() < run.finished.load() && Clock::now() < closeStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& c : run.clients) c->abort();
    guards.clear();
    for (auto& t : threads) t.join();

    Tally all;
    std::size_t errors = 0;
    for (auto& c : run.clients) {
        const Tally& t = c->tally();
        all.latenciesNs.insert(all.latenciesNs.end(), t.latenciesNs.begin(), t.latenciesNs.end());
        all.sent += t.sent;
        all.answered += t.answered;
        all.late += t.late;
        all.due += t.due;
        all.merged += t.merged;
        if (!c->error().empty()) {
            if (errors++ == 0) std::cerr << "load: " << c->error() << "\n";
        }
    }
    std::sort(all.latenciesNs.begin(), all.latenciesNs.end());
    const auto& l = all.latenciesNs;
    const double maxMs = l.empty() ? 0.0 : static_cast<double>(l.back()) / 1e6;
    const double perSecond = static_cast<double>(l.size()) / o.seconds;
    const char* kind = run.work == Work::PostEvents ? "post" : run.work == Work::GetPath ? "get" : "socket";
    std::printf("%s transport=%s sessions=%d seconds=%g threads=%d event=%s", o.mode.c_str(), kind, o.sessions,
                o.seconds, o.threads, run.isApp() ? type.c_str() : (run.echoes() ? "echo" : "get"));
    if (run.ticks())
        std::printf(" interval_ms=%d due=%ld sent=%ld answered=%ld merged=%ld", o.intervalMs, all.due, all.sent,
                    all.answered, all.merged);
    else
        std::printf(" round_trips=%zu", l.size());
    std::printf(" per_second=%.0f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%zu unfinished=%zu "
                "setup_s=%.1f load_cpu_s=%.2f",
                perSecond, percentileMs(l, 0.50), percentileMs(l, 0.90), percentileMs(l, 0.99), maxMs, errors,
                unfinished, setupSeconds, cpuUsed);
    if (o.serverPid) std::printf(" server_cpu_s=%.2f server_rss_kib=%ld", serverCpu, serverRss);
    std::printf("\n");
    if (all.late > 0) std::cerr << "load: " << all.late << " round trips ended after the deadline and are not counted\n";
    return errors == 0 && unfinished == 0 && !l.empty() ? 0 : 1;
}

// ---- a blocking client for the sessions and upload modes ------------------------------------

// One keep-alive connection that sends back the layer's browser cookie once it has one.
class SyncClient {
public:
    SyncClient(asio::io_context& io, const tcp::endpoint& endpoint, std::string host)
        : socket_(io), endpoint_(endpoint), host_(std::move(host)) {
        connect();
    }

    http::response<http::string_body> request(http::verb verb, const std::string& target, std::string body = {},
                                              const std::string& contentType = {}) {
        if (!socket_.is_open()) connect();
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, host_);
        if (!cookie_.empty()) req.set(http::field::cookie, cookie_);
        if (!contentType.empty()) req.set(http::field::content_type, contentType);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(socket_, req);
        return read();
    }

    http::response<http::string_body> read() {
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        if (std::string c = browserCookie(res.base()); !c.empty()) cookie_ = std::move(c);
        if (!res.keep_alive()) close();
        return res;
    }

    tcp::socket& socket() { return socket_; }
    const std::string& host() const { return host_; }
    const std::string& cookie() const { return cookie_; }

private:
    void connect() {
        socket_.connect(endpoint_);
        socket_.set_option(tcp::no_delay(true));
        buffer_.clear();
    }
    void close() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    tcp::socket socket_;
    tcp::endpoint endpoint_;
    std::string host_;
    std::string cookie_;
    beast::flat_buffer buffer_;
};

Boot openSession(SyncClient& client) {
    auto res = client.request(http::verb::get, "/");
    if (res.result() != http::status::ok)
        throw std::runtime_error("GET / answered " + std::to_string(res.result_int()));
    return parseBoot(res.body());
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A random password for the bench's own user: it is never shown, and lives only in this run.
std::string randomPassword() {
    std::random_device rd;
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string p;
    for (int i = 0; i < 16; ++i) p += alphabet[rd() % (sizeof alphabet - 1)];
    return p;
}

// The first string under the key anywhere in the JSON value, or empty.
std::string findString(const Json& j, const std::string& key) {
    if (j.is_object()) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
        for (const auto& [k, v] : j.items())
            if (std::string s = findString(v, key); !s.empty()) return s;
    } else if (j.is_array()) {
        for (const auto& v : j)
            if (std::string s = findString(v, key); !s.empty()) return s;
    }
    return {};
}

// The events of one signed-in (or not) page, sent one after another as the browser would.
class PageDriver {
public:
    PageDriver(SyncClient& client, Boot boot) : client_(client), boot_(std::move(boot)), quoted_(Json(boot_.session).dump()) {}

    const Boot& boot() const { return boot_; }

    // A control of a form described so far; forms that an answer described are kept by name.
    PageControl control(const std::string& form, const std::string& name) const {
        auto f = forms_.find(form);
        const auto& controls = form.empty() ? boot_.controls : (f == forms_.end() ? empty_ : f->second.controls);
        auto it = controls.find(name);
        if (it == controls.end())
            throw std::runtime_error("no control " + name + " in " + (form.empty() ? std::string("the page") : form));
        return it->second;
    }

    Json event(const std::string& type, int id, Json values = Json::array(), Json extra = Json::object()) {
        Json e{{"type", type}, {"id", id}};
        e.update(extra);
        const Json body{{"session", boot_.session}, {"seq", ++seq_}, {"values", std::move(values)}, {"event", e}};
        auto res = client_.request(http::verb::post, "/~ui/event", body.dump(), "application/json");
        if (res.result() != http::status::ok || !isAnswerTo(res.body(), seq_))
            throw std::runtime_error("event " + std::to_string(seq_) + " (" + type + ") failed: " + res.body().substr(0, 300));
        Json answer = Json::parse(res.body());
        for (auto& [name, f] : formsOf(answer)) forms_[name] = std::move(f);
        return answer;
    }

    Json click(const std::string& form, const std::string& name, Json values = Json::array()) {
        return event("click", control(form, name).id, std::move(values));
    }

    const std::string& session() const { return boot_.session; }
    long seq() const { return seq_; }
    long nextSeq() { return ++seq_; }

private:
    SyncClient& client_;
    Boot boot_;
    std::string quoted_;
    long seq_ = 0;
    std::map<std::string, FormInfo> forms_;
    const std::map<std::string, PageControl> empty_;
};

// The answer shows the text somewhere (a banner, a caption); the error names what it shows instead.
void expectText(const Json& answer, std::string_view text, const std::string& step) {
    const std::string all = answer.dump();
    if (all.find(text) == std::string::npos) throw std::runtime_error(step + " did not succeed: " + all.substr(0, 400));
}

Json text(int id, const std::string& t) { return Json{{"id", id}, {"text", t}}; }

// Registers the user through the registration dialog and signs in through the login dialog.
void registerAndSignIn(PageDriver& page, const std::string& user) {
    const std::string password = randomPassword();
    page.click("", "lbUser");
    const Json registered =
        page.click("frmReg", "lbReg",
                   Json::array({text(page.control("frmReg", "edUser").id, user),
                                text(page.control("frmReg", "edPSW").id, password),
                                text(page.control("frmReg", "edPSW2").id, password)}));
    expectText(registered, "注册成功", "registering " + user);
    const Json signedIn = page.click("frmLogin", "lbLogin",
                                     Json::array({text(page.control("frmLogin", "edUser").id, user),
                                                  text(page.control("frmLogin", "edPSW").id, password)}));
    expectText(signedIn, "注销", "signing in as " + user);
}

// Shares the first row of the list (the file just uploaded, the user's only one of its kind)
// and reads the file's address from the download dialog.
std::string shareFirstRow(PageDriver& page) {
    const Json row = Json::array({Json{{"id", page.control("", "grid").id}, {"row", 0}}});
    expectText(page.click("", "btnShare", row), "操作完毕", "sharing the uploaded file");
    const Json download = page.click("", "btnDownload", row);
    const std::string html = findString(download, "html");
    static constexpr std::string_view href = "href=\"";
    const auto at = html.find(href);
    if (at == std::string::npos) throw std::runtime_error("the download dialog has no link: " + html.substr(0, 200));
    std::string url = html.substr(at + href.size(), html.find('"', at + href.size()) - at - href.size());
    for (std::string::size_type amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    // The link is relative to the page, which is the site's root.
    return url.starts_with('/') ? url : "/" + url;
}

// Opens the login and the registration dialogs and sends every edit of both a text of the
// largest bound an edit keeps, with a tick of the page's clock: the most a session's dialogs
// can be made to hold.
void fillEdits(PageDriver page) {
    static const std::string kHuge(64 * 1024, 'x');
    page.click("", "lbLogin");
    page.click("", "lbUser");
    Json values = Json::array();
    for (const char* name : {"edUser", "edPSW"}) values.push_back(text(page.control("frmLogin", name).id, kHuge));
    for (const char* name : {"edUser", "edPSW", "edPSW2"}) values.push_back(text(page.control("frmReg", name).id, kHuge));
    page.event("timer", page.control("", "tmSYS").id, std::move(values));
}

// ---- idle and filled sessions --------------------------------------------------------------

int runSessions(const Options& o) {
    const tcp::endpoint endpoint = endpointOf(o);
    std::atomic<int> next{0};
    std::atomic<int> opened{0};
    std::atomic<int> errors{0};
    const int parallel = std::min(o.parallel, o.count);
    std::vector<std::string> firstError(static_cast<std::size_t>(parallel));
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < parallel; ++w) {
            workers.emplace_back([&, w] {
                try {
                    asio::io_context io;
                    SyncClient client(io, endpoint, o.host);
                    while (next.fetch_add(1) < o.count) {
                        try {
                            Boot boot = openSession(client);
                            if (o.filled) fillEdits(PageDriver(client, std::move(boot)));
                            opened.fetch_add(1);
                        } catch (const std::exception& e) {
                            errors.fetch_add(1);
                            if (firstError[static_cast<std::size_t>(w)].empty()) firstError[static_cast<std::size_t>(w)] = e.what();
                            client = SyncClient(io, endpoint, o.host);
                        }
                    }
                } catch (const std::exception& e) {
                    errors.fetch_add(1);
                    firstError[static_cast<std::size_t>(w)] = e.what();
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& e : firstError) {
        if (!e.empty()) {
            std::cerr << "load: " << e << "\n";
            break;
        }
    }
    std::printf("sessions count=%d seconds=%.3f per_second=%.0f errors=%d\n", opened.load(), seconds,
                static_cast<double>(opened.load()) / seconds, errors.load());
    return errors.load() == 0 ? 0 : 1;
}

// What an upload sent, and the token the server answered with.
struct Sent {
    std::uint64_t bytes = 0;
    std::string token;
};

// Writes `count` bytes of the file after a request's header, a piece at a time, so that this
// tool never holds the file whole; returns how many went out before the server stopped reading.
std::uint64_t sendBody(tcp::socket& socket, int fd, std::uint64_t count) {
    std::vector<char> piece(kUploadPiece);
    std::uint64_t sent = 0;
    try {
        while (sent < count) {
            const ssize_t n = ::read(fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count - sent)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("reading the file: ") + std::strerror(errno));
            if (n == 0) throw std::runtime_error("the file shrank while being sent");
            asio::write(socket, asio::buffer(piece.data(), static_cast<std::size_t>(n)));
            sent += static_cast<std::uint64_t>(n);
        }
    } catch (const boost::system::system_error& e) {
        // The server may refuse the upload before the body is in: its answer says why.
        std::cerr << "load: sending stopped after " << sent << " bytes: " << e.what() << "\n";
    }
    return sent;
}

// The whole file as the body of one POST /~ui/upload.
Sent sendSingle(SyncClient& client, const std::string& session, int control, const std::string& name, int fd,
                std::uint64_t size) {
    http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
    req.set(http::field::host, client.host());
    if (!client.cookie().empty()) req.set(http::field::cookie, client.cookie());
    req.set(http::field::content_type, "application/octet-stream");
    req.set("X-UI-Session", session);
    req.set("X-UI-Control", std::to_string(control));
    req.set("X-UI-File-Name", percentEncode(name));
    req.content_length(size);
    http::request_serializer<http::empty_body> sr(req);
    http::write_header(client.socket(), sr);
    Sent sent;
    sent.bytes = sendBody(client.socket(), fd, size);
    auto res = client.read();
    if (res.result() != http::status::ok)
        throw std::runtime_error("the upload answered " + std::to_string(res.result_int()) + ": " + res.body());
    sent.token = Json::parse(res.body()).at("token").get<std::string>();
    return sent;
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto at = [&](std::size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u; };
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// The file as a resumable upload: created, then PATCHes of `chunk` bytes on one connection.
Sent sendResumable(SyncClient& client, const std::string& session, int control, const std::string& name, int fd,
                   std::uint64_t size, std::uint64_t chunk) {
    http::request<http::empty_body> create(http::verb::post, "/~ui/tus", 11);
    create.set(http::field::host, client.host());
    create.set(http::field::cookie, client.cookie());
    create.set("Tus-Resumable", "1.0.0");
    create.set("Upload-Length", std::to_string(size));
    create.set("Upload-Metadata", "session " + base64(session) + ",control " + base64(std::to_string(control)) +
                                      ",filename " + base64(name));
    create.content_length(0);
    http::write(client.socket(), create);
    auto created = client.read();
    if (created.result() != http::status::created)
        throw std::runtime_error("the creation answered " + std::to_string(created.result_int()) + ": " + created.body());
    const std::string url(created[http::field::location]);
    Sent sent;
    while (sent.bytes < size) {
        const std::uint64_t count = std::min(chunk, size - sent.bytes);
        http::request<http::empty_body> patch(http::verb::patch, url, 11);
        patch.set(http::field::host, client.host());
        patch.set(http::field::cookie, client.cookie());
        patch.set(http::field::content_type, "application/offset+octet-stream");
        patch.set("Tus-Resumable", "1.0.0");
        patch.set("Upload-Offset", std::to_string(sent.bytes));
        patch.content_length(count);
        http::request_serializer<http::empty_body> sr(patch);
        http::write_header(client.socket(), sr);
        sent.bytes += sendBody(client.socket(), fd, count);
        auto res = client.read();
        if (res.result() != http::status::no_content)
            throw std::runtime_error("a PATCH answered " + std::to_string(res.result_int()) + ": " + res.body());
        if (auto token = res.find("X-UI-Upload-Token"); token != res.end()) sent.token = std::string(token->value());
    }
    if (sent.token.empty()) throw std::runtime_error("the last PATCH carried no upload token");
    return sent;
}

int runUpload(const Options& o) {
    const tcp::endpoint endpoint = endpointOf(o);
    asio::io_context io;
    SyncClient client(io, endpoint, o.host);
    PageDriver page(client, openSession(client));
    if (!o.user.empty()) registerAndSignIn(page, o.user);
    const PageControl upload = page.control("", o.controlName);
    if (upload.type != "upload") throw std::runtime_error(o.controlName + " is a " + upload.type + ", not an upload");
    const Json opened = page.click("", o.button);
    bool isOpen = false;
    for (const auto& op : opened["changes"])
        if (op.value("op", "") == "set" && op.value("id", 0) == upload.id && op["props"].value("open", false)) isOpen = true;
    if (!isOpen) std::cerr << "load: the click on " << o.button << " did not report the upload window open\n";
    if (!o.readyFile.empty()) {
        std::ofstream(o.readyFile) << "signed in\n";
        while (std::filesystem::exists(o.readyFile)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const UniqueFd fd(::open(o.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("cannot open " + o.file + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(o.file + " is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::string name = o.file.substr(o.file.find_last_of('/') + 1);
    const auto start = Clock::now();
    const Sent sent = o.tusChunk ? sendResumable(client, page.session(), upload.id, name, fd.get(), size, o.tusChunk)
                                 : sendSingle(client, page.session(), upload.id, name, fd.get(), size);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& token = sent.token;

    // The received file goes to the form's handler, as the browser would do next; with a user
    // signed in, its answer says the file is stored.
    const Json stored = page.event("uploaded", upload.id, Json::array(), Json{{"token", token}});
    const double storedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!o.user.empty()) expectText(stored, "已成功上传", "storing the upload");
    const std::string url = o.share ? shareFirstRow(page) : std::string();

    std::printf("upload bytes=%llu seconds=%.3f stored_s=%.3f mb_per_s=%.1f%s%s\n", static_cast<unsigned long long>(sent.bytes),
                seconds, storedSeconds, static_cast<double>(sent.bytes) / 1e6 / storedSeconds, url.empty() ? "" : " url=",
                url.c_str());
    return 0;
}

// As many descriptors as the hard limit allows: the runs of thousands of sockets need them.
// ---- a long list over the socket ------------------------------------------------------------

// Bytes this end has received on the connection so far, as the kernel counts them.
std::uint64_t bytesReceived(tcp::socket& socket) {
    // glibc's tcp_info stops before the byte counters Linux has filled in since 4.1.
    struct {
        tcp_info base;
        std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    } info{};
    socklen_t len = sizeof info;
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) throw std::runtime_error("TCP_INFO failed");
    return info.bytesReceived;
}

// Opens the page, then over its socket shows the pictures and the documents again: the second
// answer is the whole document list. Prints its size and the bytes it took on the wire.
int runList(const Options& o) {
    const tcp::endpoint endpoint = endpointOf(o);
    asio::io_context io;
    SyncClient client(io, endpoint, o.host);
    const Boot boot = openSession(client);
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(endpoint);
    if (o.deflate) {
        websocket::permessage_deflate pmd;
        pmd.client_enable = true;
        ws.set_option(pmd);
    }
    ws.set_option(websocket::stream_base::decorator([cookie = client.cookie()](websocket::request_type& req) {
        req.set(http::field::cookie, cookie);
    }));
    websocket::response_type upgrade;
    ws.handshake(upgrade, o.host, "/~ui/socket?session=" + boot.session);
    ws.text(true);
    long seq = 0;
    auto click = [&](const std::string& name) {
        const auto it = boot.controls.find(name);
        if (it == boot.controls.end()) throw std::runtime_error("the page has no " + name);
        const Json body{{"session", boot.session}, {"seq", ++seq}, {"values", Json::array()},
                        {"event", {{"type", "click"}, {"id", it->second.id}}}};
        ws.write(asio::buffer(body.dump()));
        beast::flat_buffer answer;
        ws.read(answer);
        return beast::buffers_to_string(answer.data());
    };
    click("btnFltPic");
    const std::uint64_t before = bytesReceived(ws.next_layer());
    const std::string list = click("btnFltDoc");
    const std::uint64_t wire = bytesReceived(ws.next_layer()) - before;
    const auto extensions = upgrade[http::field::sec_websocket_extensions];
    std::printf("list deflate=%s answer_bytes=%zu wire_bytes=%llu extension=\"%s\"\n", o.deflate ? "offered" : "no",
                list.size(), static_cast<unsigned long long>(wire), std::string(extensions).c_str());
    ws.close(websocket::close_code::normal);
    return 0;
}

void raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "load: " << e.what() << "\n" << kUsage;
        return 2;
    }
    raiseDescriptorLimit();
    try {
        if (o.mode == "sessions") return runSessions(o);
        if (o.mode == "upload") return runUpload(o);
        if (o.mode == "list") return runList(o);
        return runClients(o);
    } catch (const std::exception& e) {
        std::cerr << "load " << o.mode << ": " << e.what() << "\n";
        return 1;
    }
}
