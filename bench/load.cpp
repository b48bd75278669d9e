// The load tool of the benchmarks. Three modes against a running server:
//   load events   --port P [--sessions 100] [--seconds 10] [--control tmSYS] [--threads 2]
//       every session sends events back to back on its own keep-alive connection; prints the
//       round trips per second and the latency percentiles.
//   load sessions --port P [--count 1000] [--parallel 4]
//       opens that many sessions (GET /) and leaves them idle in the server.
//   load upload   --port P --file PATH [--control-name upFile] [--button btnUpload]
//       opens the upload window with a click on the button, then streams the file as the
//       body of one upload; prints the throughput from its first byte to the answer.
// All modes take --host (default 127.0.0.1). Results go to stdout as one line of key=value
// pairs; notes and errors go to stderr.
#include <fcntl.h>
#include <sys/resource.h>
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
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kUploadPiece = 1 << 20;

const char* kUsage =
    "usage:\n"
    "  load events   --port P [--sessions N] [--seconds S] [--control NAME] [--threads T] [--host H]\n"
    "  load sessions --port P [--count N] [--parallel C] [--host H]\n"
    "  load upload   --port P --file PATH [--control-name NAME] [--button NAME] [--host H]\n";

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    int sessions = 100;
    double seconds = 10;
    std::string control = "tmSYS";
    int threads = 2;
    int count = 1000;
    int parallel = 4;
    std::string file;
    std::string controlName = "upFile";
    std::string button = "btnUpload";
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
    if (o.mode != "events" && o.mode != "sessions" && o.mode != "upload") throw UsageError("unknown mode " + o.mode);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        const std::string v = argv[++i];
        if (arg == "--host") o.host = v;
        else if (arg == "--port") o.port = static_cast<unsigned short>(toInt(arg, v, 1, 65535));
        else if (arg == "--sessions") o.sessions = toInt(arg, v, 1, 100000);
        else if (arg == "--seconds") o.seconds = toInt(arg, v, 1, 86400);
        else if (arg == "--control") o.control = v;
        else if (arg == "--threads") o.threads = toInt(arg, v, 1, 256);
        else if (arg == "--count") o.count = toInt(arg, v, 1, 10000000);
        else if (arg == "--parallel") o.parallel = toInt(arg, v, 1, 256);
        else if (arg == "--file") o.file = v;
        else if (arg == "--control-name") o.controlName = v;
        else if (arg == "--button") o.button = v;
        else throw UsageError("unknown option " + arg);
    }
    if (o.port == 0) throw UsageError("--port is required");
    if (o.mode == "upload" && o.file.empty()) throw UsageError("--file is required for upload");
    return o;
}

tcp::endpoint endpointOf(const Options& o) {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("cannot resolve " + o.host);
    return results.begin()->endpoint();
}

// ---- the page as the bootstrap page describes it ---------------------------------------------

struct PageControl {
    int id = 0;
    std::string type;
};

struct Boot {
    std::string session;
    int pageId = 0;
    std::map<std::string, PageControl> controls;  // by name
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
    for (const auto& op : boot.at("answer").at("changes")) {
        if (op.value("op", "") != "form") continue;
        if (b.pageId == 0 && op.value("kind", "") == "page") b.pageId = op.at("id").get<int>();
        for (const auto& c : op.value("controls", Json::array()))
            b.controls.emplace(c.at("name").get<std::string>(),
                               PageControl{c.at("id").get<int>(), c.value("type", "")});
    }
    if (b.pageId == 0) throw std::runtime_error("the boot data describes no page form");
    return b;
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

// Whether an event answer is the ordinary answer to that event (not an end-of-session document).
bool isAnswerTo(const std::string& body, long seq) {
    const Json j = Json::parse(body, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("seq", -1L) == seq && j.contains("changes");
}

// ---- a blocking client for the sessions and upload modes ------------------------------------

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
        if (!contentType.empty()) req.set(http::field::content_type, contentType);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(socket_, req);
        return read();
    }

    http::response<http::string_body> read() {
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        if (!res.keep_alive()) close();
        return res;
    }

    tcp::socket& socket() { return socket_; }
    const std::string& host() const { return host_; }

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
    beast::flat_buffer buffer_;
};

Boot openSession(SyncClient& client) {
    auto res = client.request(http::verb::get, "/");
    if (res.result() != http::status::ok)
        throw std::runtime_error("GET / answered " + std::to_string(res.result_int()));
    return parseBoot(res.body());
}

// ---- events ---------------------------------------------------------------------------------

struct EventTarget {
    std::string type;
    int id = 0;
};

// State the clients of one run share: set before they start, read-only while they run.
struct EventRun {
    tcp::endpoint endpoint;
    std::string host;
    std::string controlName;
    Clock::time_point deadline;
    std::latch* setupDone = nullptr;
};

// One session on its own keep-alive connection, sending events back to back. Its handlers run
// on its own strand; what it measured is read after the io threads are joined.
class EventClient : public std::enable_shared_from_this<EventClient> {
public:
    EventClient(asio::io_context& io, const EventRun& run) : stream_(asio::make_strand(io)), run_(run) {}

    void setup() {
        stream_.expires_after(kRequestTimeout);
        stream_.async_connect(run_.endpoint, [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
    }

    // Posted once every session is set up; the run's deadline is set by then.
    void start() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->sendEvent(); });
    }

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const EventTarget& target() const { return target_; }
    const std::vector<std::int64_t>& latenciesNs() const { return latenciesNs_; }
    long late() const { return late_; }

private:
    void onConnect(beast::error_code ec) {
        if (ec) return failSetup("connect: " + ec.message());
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        req_ = {http::verb::get, "/", 11};
        req_.set(http::field::host, run_.host);
        req_.prepare_payload();
        exchange([self = shared_from_this()](beast::error_code e) { self->onBoot(e); });
    }

    void onBoot(beast::error_code ec) {
        if (ec) return failSetup("GET /: " + ec.message());
        if (res_.result() != http::status::ok) return failSetup("GET / answered " + std::to_string(res_.result_int()));
        try {
            const Boot boot = parseBoot(res_.body());
            quotedSession_ = Json(boot.session).dump();
            auto it = boot.controls.find(run_.controlName);
            if (it != boot.controls.end() && it->second.type == "timer")
                target_ = {"timer", it->second.id};
            else
                target_ = {"click", boot.pageId};
        } catch (const std::exception& e) {
            return failSetup(std::string("boot data: ") + e.what());
        }
        ready_ = true;
        run_.setupDone->count_down();
    }

    void failSetup(std::string what) {
        error_ = std::move(what);
        run_.setupDone->count_down();
    }

    void sendEvent() {
        ++seq_;
        req_ = {http::verb::post, "/~ui/event", 11};
        req_.set(http::field::host, run_.host);
        req_.set(http::field::content_type, "application/json");
        req_.body() = eventBody(quotedSession_, seq_, target_.type, target_.id);
        req_.prepare_payload();
        sent_ = Clock::now();
        exchange([self = shared_from_this()](beast::error_code ec) { self->onAnswer(ec); });
    }

    void onAnswer(beast::error_code ec) {
        const auto now = Clock::now();
        if (ec) return fail("event " + std::to_string(seq_) + ": " + ec.message());
        if (res_.result() != http::status::ok)
            return fail("event " + std::to_string(seq_) + " answered " + std::to_string(res_.result_int()) + ": " +
                        res_.body().substr(0, 200));
        if (!isAnswerTo(res_.body(), seq_))
            return fail("event " + std::to_string(seq_) + " got an unexpected answer: " + res_.body().substr(0, 200));
        // Round trips that end after the deadline are not counted: the rate is over the run's
        // own length.
        if (now <= run_.deadline)
            latenciesNs_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_).count());
        else
            ++late_;
        if (now < run_.deadline) return sendEvent();
        close();
    }

    template <class Next>
    void exchange(Next next) {
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, req_, [self = shared_from_this(), next](beast::error_code ec, std::size_t) mutable {
            if (ec) return next(ec);
            self->res_ = {};
            self->stream_.expires_after(kRequestTimeout);
            http::async_read(self->stream_, self->buffer_, self->res_,
                             [next](beast::error_code e, std::size_t) mutable { next(e); });
        });
    }

    void fail(std::string what) {
        error_ = std::move(what);
        close();
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    const EventRun& run_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
    std::string quotedSession_;
    EventTarget target_;
    long seq_ = 0;
    Clock::time_point sent_;
    bool ready_ = false;
    std::string error_;
    std::vector<std::int64_t> latenciesNs_;
    long late_ = 0;
};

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

void runThreads(asio::io_context& io, int n, std::vector<std::thread>& threads) {
    for (int i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
}

int runEvents(const Options& o) {
    asio::io_context io(o.threads);
    std::latch setupDone(o.sessions);
    EventRun run{endpointOf(o), o.host, o.control, Clock::time_point::max(), &setupDone};
    std::vector<std::shared_ptr<EventClient>> clients;
    clients.reserve(static_cast<std::size_t>(o.sessions));
    for (int i = 0; i < o.sessions; ++i) clients.push_back(std::make_shared<EventClient>(io, run));

    // Setting up: every session connects and loads its page. The guard keeps the threads in
    // run() between the end of the setup and the start.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    const auto setupStart = Clock::now();
    for (auto& c : clients) c->setup();
    runThreads(io, o.threads, threads);
    setupDone.wait();
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

    std::size_t failed = 0;
    for (auto& c : clients) {
        if (!c->ready()) {
            if (failed++ == 0) std::cerr << "load: session setup failed: " << c->error() << "\n";
        }
    }
    if (failed > 0) {
        guard.reset();
        for (auto& t : threads) t.join();
        std::cerr << "load: " << failed << " of " << o.sessions << " sessions could not be set up\n";
        return 1;
    }
    const EventTarget target = clients.front()->target();
    if (target.type == "timer")
        std::cerr << "load: " << o.sessions << " sessions set up in " << setupSeconds << " s; sending timer events to "
                  << o.control << "\n";
    else
        std::cerr << "load: " << o.sessions << " sessions set up in " << setupSeconds << " s; the page has no timer "
                  << o.control << ", sending clicks on the page form\n";

    // The clients read the deadline only from handlers posted after this point.
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    run.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (auto& c : clients) c->start();
    guard.reset();
    for (auto& t : threads) t.join();
    const double cpuUsed = cpuSeconds() - cpuStart;

    std::vector<std::int64_t> all;
    long late = 0;
    std::size_t errors = 0;
    for (auto& c : clients) {
        all.insert(all.end(), c->latenciesNs().begin(), c->latenciesNs().end());
        late += c->late();
        if (!c->error().empty()) {
            if (errors++ == 0) std::cerr << "load: " << c->error() << "\n";
        }
    }
    std::sort(all.begin(), all.end());
    const double perSecond = static_cast<double>(all.size()) / o.seconds;
    std::printf(
        "events sessions=%d seconds=%g threads=%d event=%s round_trips=%zu per_second=%.0f p50_ms=%.3f "
        "p90_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%zu load_cpu_s=%.2f\n",
        o.sessions, o.seconds, o.threads, target.type.c_str(), all.size(), perSecond, percentileMs(all, 0.50),
        percentileMs(all, 0.90), percentileMs(all, 0.99), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6,
        errors, cpuUsed);
    if (late > 0) std::cerr << "load: " << late << " round trips ended after the deadline and are not counted\n";
    return errors == 0 && !all.empty() ? 0 : 1;
}

// ---- idle sessions --------------------------------------------------------------------------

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
                            openSession(client);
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

// ---- upload ---------------------------------------------------------------------------------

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

int runUpload(const Options& o) {
    const tcp::endpoint endpoint = endpointOf(o);
    asio::io_context io;
    SyncClient client(io, endpoint, o.host);
    const Boot boot = openSession(client);
    auto find = [&](const std::string& name) {
        auto it = boot.controls.find(name);
        if (it == boot.controls.end()) throw std::runtime_error("the page has no control named " + name);
        return it->second;
    };
    const PageControl upload = find(o.controlName);
    const PageControl button = find(o.button);
    if (upload.type != "upload") throw std::runtime_error(o.controlName + " is a " + upload.type + ", not an upload");

    const std::string quoted = Json(boot.session).dump();
    long seq = 0;
    auto event = [&](const std::string& body) {
        auto res = client.request(http::verb::post, "/~ui/event", body, "application/json");
        if (res.result() != http::status::ok || !isAnswerTo(res.body(), seq))
            throw std::runtime_error("event " + std::to_string(seq) + " failed: " + res.body().substr(0, 200));
        return Json::parse(res.body());
    };
    const Json opened = event(eventBody(quoted, ++seq, "click", button.id));
    bool isOpen = false;
    for (const auto& op : opened["changes"])
        if (op.value("op", "") == "set" && op.value("id", 0) == upload.id && op["props"].value("open", false)) isOpen = true;
    if (!isOpen) std::cerr << "load: the click on " << o.button << " did not report the upload window open\n";

    const UniqueFd fd(::open(o.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("cannot open " + o.file + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(o.file + " is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::string name = o.file.substr(o.file.find_last_of('/') + 1);
    http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
    req.set(http::field::host, client.host());
    req.set(http::field::content_type, "application/octet-stream");
    req.set("X-UI-Session", boot.session);
    req.set("X-UI-Control", std::to_string(upload.id));
    req.set("X-UI-File-Name", percentEncode(name));
    req.content_length(size);

    // The file goes out a piece at a time, so that this tool never holds it whole.
    std::vector<char> piece(kUploadPiece);
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    try {
        http::request_serializer<http::empty_body> sr(req);
        http::write_header(client.socket(), sr);
        while (sent < size) {
            const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("reading " + o.file + ": " + std::strerror(errno));
            if (n == 0) throw std::runtime_error(o.file + " shrank while being sent");
            asio::write(client.socket(), asio::buffer(piece.data(), static_cast<std::size_t>(n)));
            sent += static_cast<std::uint64_t>(n);
        }
    } catch (const boost::system::system_error& e) {
        // The server may refuse the upload before the body is in: its answer says why.
        std::cerr << "load: sending stopped after " << sent << " bytes: " << e.what() << "\n";
    }
    auto res = client.read();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (res.result() != http::status::ok)
        throw std::runtime_error("the upload answered " + std::to_string(res.result_int()) + ": " + res.body());
    const std::string token = Json::parse(res.body()).at("token").get<std::string>();

    // The received file goes to the form's handler, as the browser would do next.
    Json uploaded{{"session", boot.session},
                  {"seq", ++seq},
                  {"values", Json::array()},
                  {"event", {{"type", "uploaded"}, {"id", upload.id}, {"token", token}}}};
    event(uploaded.dump());

    std::printf("upload bytes=%llu seconds=%.3f mb_per_s=%.1f\n", static_cast<unsigned long long>(sent), seconds,
                static_cast<double>(sent) / 1e6 / seconds);
    return 0;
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
    try {
        if (o.mode == "events") return runEvents(o);
        if (o.mode == "sessions") return runSessions(o);
        return runUpload(o);
    } catch (const std::exception& e) {
        std::cerr << "load " << o.mode << ": " << e.what() << "\n";
        return 1;
    }
}
