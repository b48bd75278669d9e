#pragma once
// Runs a server binary on a free port for the HTTP tests and talks to it over real sockets.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace http_test {

// Standard base64, as tus metadata carries its values.
inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;

inline std::filesystem::path freshFolder(const std::string& stem) {
    auto p = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(p);
    return p;
}

// In a forked child: becomes the binary with these arguments, or ends with 127.
[[noreturn]] inline void execChild(const std::string& binary, std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

// The server as a child process; stopped with SIGTERM when it goes out of scope.
class ServerProcess {
public:
    // descriptorLimit, when set, is the child's hard and soft limit of open files.
    ServerProcess(const std::string& binary, std::vector<std::string> args, rlim_t descriptorLimit = 0) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            if (descriptorLimit > 0) {
                const rlimit limit{descriptorLimit, descriptorLimit};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execChild(binary, args);
        }
        close(out[1]);
        stdout_ = fdopen(out[0], "r");
        char line[256];
        while (fgets(line, sizeof line, stdout_)) {
            if (std::sscanf(line, "listening on port %hu", &port_) == 1) {
                // The rest of the output (the access log) is kept, so the server never waits
                // on a full pipe.
                reader_ = std::thread([this] {
                    char buf[4096];
                    while (fgets(buf, sizeof buf, stdout_)) {
                        std::lock_guard lock(outputMutex_);
                        output_ += buf;
                    }
                });
                return;
            }
        }
        throw std::runtime_error("the server did not start: " + binary);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (stdout_) fclose(stdout_);
    }
    // What the server wrote on standard output after it started listening.
    std::string output() const {
        std::lock_guard lock(outputMutex_);
        return output_;
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Stops the server and returns its exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits for the server to exit by itself (after a signal sent by the test); its exit status.
    int waitForExit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Peak resident memory so far, in KiB.
    long peakKiB() const { return statusField("VmHWM:"); }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // User and system CPU time used so far, in clock ticks.
    long cpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    long residentKiB() const { return statusField("VmRSS:"); }

private:
    long statusField(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        long value = 0;
        while (in >> key) {
            if (key == field) {
                in >> value;
                return value;
            }
            in.ignore(1 << 12, '\n');
        }
        return -1;
    }
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    unsigned short port_ = 0;
    std::thread reader_;
    mutable std::mutex outputMutex_;
    std::string output_;
};

// Runs a binary to its end with stdout and stderr discarded; returns its exit status.
inline int runToExit(const std::string& binary, std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
        execChild(binary, args);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a binary run to its end printed, and its exit status.
struct Finished {
    int status = -1;
    std::string out, err;
};

inline std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Runs a binary to its end and keeps what it wrote to stdout and to stderr (stderr is read after
// stdout has closed, so each stays small enough for its pipe).
inline Finished runCaptured(const std::string& binary, std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        execChild(binary, args);
    }
    close(out[1]);
    close(err[1]);
    Finished f;
    f.out = drain(out[0]);
    f.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
}

struct Response {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One keep-alive connection.
class Client {
public:
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    Response request(http::verb method, const std::string& target, const std::string& body = {},
                     const std::map<std::string, std::string>& headers = {}) {
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        if (method == http::verb::post || !body.empty()) req.prepare_payload();
        http::write(socket_, req);
        return read(method == http::verb::head);
    }
    Response get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        return request(http::verb::get, target, {}, headers);
    }
    Response read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.skip(head);
        http::read(socket_, buffer_, parser);
        Response r;
        r.status = parser.get().result_int();
        for (const auto& f : parser.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
        r.body = std::move(parser.get().body());
        return r;
    }
    tcp::socket& socket() { return socket_; }
    // Writes raw bytes (a request's header whose body is held back) and returns what the server
    // sends first, waiting five seconds at most; empty when it sent nothing.
    std::string firstReplyTo(const std::string& bytes) {
        const timeval wait{5, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        boost::asio::write(socket_, boost::asio::buffer(bytes));
        char buf[512];
        const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// What the server sent back to raw bytes on a fresh connection, read until it closed the
// connection (or was silent for a few seconds).
struct RawReply {
    unsigned status = 0;  // of the first answer; 0 when there was none
    std::string text;     // everything received
    bool closed = false;  // the server closed the connection
    // How many answers the text holds.
    std::size_t answers() const {
        std::size_t n = 0;
        for (auto pos = text.find("HTTP/1."); pos != std::string::npos; pos = text.find("HTTP/1.", pos + 1)) ++n;
        return n;
    }
};

inline RawReply sendRaw(unsigned short port, const std::string& bytes) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const timeval wait{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    RawReply reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n > 0) {
            reply.text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        reply.closed = n == 0 || errno == ECONNRESET;
        break;
    }
    unsigned status = 0;
    if (std::sscanf(reply.text.c_str(), "HTTP/1.%*d %u", &status) == 1) reply.status = status;
    return reply;
}

// The session id of a bootstrap page.
inline std::string sessionOf(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"ui-boot\">";
    auto from = page.find(open);
    auto to = page.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no boot data");
    from += open.size();
    return Json::parse(page.substr(from, to - from))["session"];
}

inline Json boot(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"ui-boot\">";
    auto from = page.find(open) + open.size();
    return Json::parse(page.substr(from, page.find("</script>", from) - from));
}

}  // namespace http_test
