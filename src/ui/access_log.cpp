#include "ui/access_log.hpp"

#include <chrono>
#include <ctime>
#include <utility>

namespace ui {

namespace {
// How long the log's end waits for its queue to be written before it gives up on the output.
constexpr auto kFinalFlush = std::chrono::seconds(1);
// After writing a batch the writer gathers the next this long: under load that is one wake-up
// of its thread a batch, not one a line.
constexpr auto kGather = std::chrono::milliseconds(20);

// A field in double quotes: quotes, backslashes and control bytes are escaped, so a request
// cannot forge a line or a field.
void appendQuoted(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void appendPlain(std::string& out, std::string_view text) {
    std::string quoted;
    appendQuoted(quoted, text);
    out.append(quoted, 1, quoted.size() - 2);
}
}  // namespace

std::string logTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
    return buf;
}

std::string combinedLine(const RequestRecord& r, unsigned status, std::uint64_t bytes, double seconds) {
    std::string line;
    line.reserve(160 + r.path.size() + r.userAgent.size() + r.referer.size());
    appendPlain(line, r.address.empty() ? "-" : r.address);
    line += " - - " + logTime(r.received) + " ";
    appendQuoted(line, r.method + " " + r.path + " HTTP/" + std::to_string(r.version / 10) + "." +
                           std::to_string(r.version % 10));
    line += " " + std::to_string(status) + " " + std::to_string(bytes) + " ";
    appendQuoted(line, r.referer.empty() ? "-" : r.referer);
    line += ' ';
    appendQuoted(line, r.userAgent.empty() ? "-" : r.userAgent);
    char duration[32];
    std::snprintf(duration, sizeof duration, " %.3f", seconds);
    line += duration;
    return line;
}

struct AccessLog::Queue {
    std::FILE* out;
    std::size_t cap;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable flushed;
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    bool stopping = false;
    bool done = false;
    bool gathering = false;  // the writer waits out kGather and needs no wake-up

    void push(std::string line) {
        bool wakeWriter = false;
        {
            std::lock_guard lock(mutex);
            if (lines.size() >= cap) {
                ++dropped;
                return;
            }
            wakeWriter = lines.empty() && !gathering;
            lines.push_back(std::move(line));
        }
        if (wakeWriter) wake.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !lines.empty() || dropped > 0; });
            std::deque<std::string> batch;
            batch.swap(lines);
            const std::size_t lost = std::exchange(dropped, 0);
            const bool last = stopping && batch.empty() && lost == 0;
            lock.unlock();
            if (last) break;
            if (lost > 0) std::fprintf(out, "%s log: %zu lines dropped\n", logTime(std::chrono::system_clock::now()).c_str(), lost);
            for (const auto& line : batch) {
                std::fwrite(line.data(), 1, line.size(), out);
                std::fputc('\n', out);
            }
            std::fflush(out);
            lock.lock();
            gathering = true;
            wake.wait_for(lock, kGather, [&] { return stopping; });
            gathering = false;
        }
        lock.lock();
        done = true;
        flushed.notify_all();
    }
};

AccessLog::AccessLog(std::FILE* out, std::size_t queued) : queue_(std::make_shared<Queue>()) {
    queue_->out = out;
    queue_->cap = queued;
    writer_ = std::thread([q = queue_] { q->run(); });
}

AccessLog::~AccessLog() {
    std::unique_lock lock(queue_->mutex);
    queue_->stopping = true;
    queue_->wake.notify_one();
    // An output nobody reads must not keep the process from ending.
    if (queue_->flushed.wait_for(lock, kFinalFlush, [&] { return queue_->done; })) {
        lock.unlock();
        writer_.join();
    } else {
        lock.unlock();
        writer_.detach();
    }
}

void AccessLog::request(const RequestRecord& r, unsigned status, std::uint64_t bytes) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
    queue_->push(combinedLine(r, status, bytes, seconds));
}

void AccessLog::note(const std::string& text) {
    std::string line = logTime(std::chrono::system_clock::now()) + " ";
    appendPlain(line, text);
    queue_->push(std::move(line));
}

}  // namespace ui
