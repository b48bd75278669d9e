#pragma once
// The server's log on standard output: one line per request in the combined format with the
// request's duration appended, one per upgrade to an event socket, and lines of their own for
// sessions that start and end. Lines are queued and written by a thread of the log's own, so a
// slow reader of the output never holds up a request; past a full queue lines are dropped and
// counted.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ui {

// What the log says of a request, taken when its header is read.
struct RequestRecord {
    std::string address;
    std::string method;
    std::string path;  // the target without its query: a session id may travel there
    unsigned version = 11;
    std::string referer;
    std::string userAgent;
    std::chrono::system_clock::time_point received = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// "[17/Dec/2026:03:51:46 +0000]" of a moment, in UTC.
std::string logTime(std::chrono::system_clock::time_point when);

// The combined-format line of an answered request, without its line end:
// ADDR - - [time] "METHOD path HTTP/1.1" status bytes "referer" "user-agent" seconds
std::string combinedLine(const RequestRecord& r, unsigned status, std::uint64_t bytes, double seconds);

class AccessLog {
public:
    // Lines go to `out` (standard output unless told); at most `queued` wait at once.
    explicit AccessLog(std::FILE* out = stdout, std::size_t queued = 8192);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // An answered request (bytes: of the body sent), timed from its record.
    void request(const RequestRecord& r, unsigned status, std::uint64_t bytes);
    // A line of its own, after the time.
    void note(const std::string& text);

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;  // shared with the writer, which may outlive a stuck output
    std::thread writer_;
};

}  // namespace ui
