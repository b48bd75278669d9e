#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace store {

namespace {

// Local broken-down time and the milliseconds within its second (floored, so times before
// 1970 work too).
std::tm localParts(Clock::time_point t, int& millis) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    millis = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
    const std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) throw std::runtime_error("the time cannot be written as a local date");
    return tm;
}

std::string pct(const std::string& s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

bool isPlainName(const std::string& s, bool allowEmpty) {
    if (s.empty()) return allowEmpty;
    if (s == "." || s == "..") return false;
    return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

[[noreturn]] void fail(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::generic_category().message(err));
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports the close error (a deferred write error shows here).
    int close() {
        int rc = ::close(fd);
        fd = -1;
        return rc == 0 ? 0 : errno;
    }
};

// Removes the temporary name unless released.
struct TempName {
    int dir;
    std::string name;
    ~TempName() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
};

std::string randomSuffix() {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[rd() % 36];
    return s;
}

// Copies everything from in to out; returns 0 or an errno value.
int copyAll(int in, int out) {
    bool tryKernel = true;
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) {
            tryKernel = false;  // once bytes went this way, errors are real errors
            continue;
        }
        if (errno == EINTR) continue;
        if (tryKernel && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                          errno == EPERM || errno == EBADF))
            break;
        return errno;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

}  // namespace

std::string formatDate(Clock::time_point t) {
    int ms = 0;
    const std::tm tm = localParts(t, ms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string formatStamp(Clock::time_point t) {
    int ms = 0;
    const std::tm tm = localParts(t, ms);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string lowerExtension(const std::string& fileName) {
    // Only the last path component counts, whichever separator the client used.
    const std::size_t sep = fileName.find_last_of("/\\");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 1;
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    std::string ext = fileName.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

FileStore::FileStore(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
}

std::filesystem::path FileStore::path(const std::string& type, const std::string& resName) const {
    return root_ / type / resName;
}

std::string FileStore::url(const std::string& type, const std::string& resName) {
    return "files/" + pct(type) + "/" + pct(resName);
}

std::string FileStore::storeCopy(const std::filesystem::path& source, const std::string& type,
                                 const std::string& ext, Clock::time_point t) const {
    if (!isPlainName(type, false)) throw std::runtime_error("invalid file category \"" + type + "\"");
    if (!isPlainName(ext, true)) throw std::runtime_error("invalid file extension \"" + ext + "\"");

    const std::filesystem::path dirPath = root_ / type;
    std::error_code ec;
    std::filesystem::create_directories(dirPath, ec);
    if (ec) throw std::runtime_error("cannot create the folder " + dirPath.string() + ": " + ec.message());

    Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) fail("cannot open the folder " + dirPath.string(), errno);
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) fail("cannot read the uploaded file " + source.string(), errno);

    TempName temp{dir.fd, {}};
    int outFd = -1;
    for (int attempt = 0; attempt < 100 && outFd < 0; ++attempt) {
        std::string name = ".tmp-" + randomSuffix();
        outFd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (outFd >= 0)
            temp.name = std::move(name);
        else if (errno != EEXIST)
            fail("cannot create a file in " + dirPath.string(), errno);
    }
    if (outFd < 0) fail("cannot create a file in " + dirPath.string(), EEXIST);
    Fd out(outFd);

    if (int err = copyAll(in.fd, out.fd)) fail("cannot copy the uploaded file", err);
    if (::fsync(out.fd) != 0) fail("cannot write the uploaded file", errno);
    if (int err = out.close()) fail("cannot write the uploaded file", err);

    std::string stored;
    for (int i = 0; i < 1000; ++i) {
        std::string name = formatStamp(t + std::chrono::milliseconds(i)) + ext;
        if (::linkat(dir.fd, temp.name.c_str(), dir.fd, name.c_str(), 0) == 0) {
            stored = std::move(name);
            break;
        }
        if (errno != EEXIST) fail("cannot store the uploaded file as " + name, errno);
    }
    if (stored.empty()) fail("cannot find a free name for the uploaded file", EEXIST);

    ::unlinkat(dir.fd, temp.name.c_str(), 0);
    temp.name.clear();
    if (::fsync(dir.fd) != 0) {
        const int err = errno;
        ::unlinkat(dir.fd, stored.c_str(), 0);
        fail("cannot write the folder " + dirPath.string(), err);
    }
    return stored;
}

}  // namespace store
