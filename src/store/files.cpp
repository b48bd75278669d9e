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

bool isPlainName(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// What follows the 17 digits of a stored name: any text without a separator ("." too, from a
// client name ending in a dot), since the digits keep the name from being "." or "..".
bool isNameSuffix(const std::string& s) { return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos; }

constexpr const char* kTempPrefix = ".tmp-";

[[noreturn]] void fail(const std::string& what, int err) {
    throw FileError(what + ": " + std::generic_category().message(err));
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

// Links (fromDir, fromName) into dir under the first free name stamp(t + i ms) + ext and
// returns it; empty with err set when linking fails for another reason than a taken name.
std::string linkUnderFreeName(int fromDir, const std::string& fromName, int dir, const std::string& ext,
                              Clock::time_point t, int& err) {
    for (int i = 0; i < 1000; ++i) {
        std::string name = formatStamp(t + std::chrono::milliseconds(i)) + ext;
        if (::linkat(fromDir, fromName.c_str(), dir, name.c_str(), 0) == 0) {
            err = 0;
            return name;
        }
        if (errno != EEXIST) {
            err = errno;
            return {};
        }
    }
    err = EEXIST;
    return {};
}

// The bytes of in under a temporary name of dir, flushed, then linked under a free name.
std::string copyUnderFreeName(int in, int dir, const std::filesystem::path& dirPath, const std::string& ext,
                              Clock::time_point t, const FileStore::Sync& sync) {
    TempName temp{dir, {}};
    int outFd = -1;
    for (int attempt = 0; attempt < 100 && outFd < 0; ++attempt) {
        std::string name = kTempPrefix + randomSuffix();
        outFd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (outFd >= 0)
            temp.name = std::move(name);
        else if (errno != EEXIST)
            fail("cannot create a file in " + dirPath.string(), errno);
    }
    if (outFd < 0) fail("cannot create a file in " + dirPath.string(), EEXIST);
    Fd out(outFd);

    if (int err = copyAll(in, out.fd)) fail("cannot copy the uploaded file", err);
    if (int err = sync(out.fd)) fail("cannot write the uploaded file", err);
    if (int err = out.close()) fail("cannot write the uploaded file", err);

    int err = 0;
    std::string stored = linkUnderFreeName(dir, temp.name, dir, ext, t, err);
    if (stored.empty()) fail("cannot store the uploaded file in " + dirPath.string(), err);
    return stored;  // the temporary name goes with temp
}

}  // namespace

std::string formatDate(Clock::time_point t) {
    int ms = 0;
    const std::tm tm = localParts(t, ms);
    char buf[64];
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

FileStore::FileStore(std::filesystem::path root, Sync sync) : root_(std::move(root)), sync_(std::move(sync)) {
    if (!sync_) sync_ = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; };
    std::filesystem::create_directories(root_);
}

std::filesystem::path FileStore::path(const std::string& type, const std::string& resName) const {
    return root_ / type / resName;
}

std::string FileStore::url(const std::string& type, const std::string& resName) {
    return "files/" + pct(type) + "/" + pct(resName);
}

std::string FileStore::moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                              Clock::time_point t) const {
    if (!isPlainName(type)) throw FileError("invalid file category \"" + type + "\"");
    if (!isNameSuffix(ext)) throw FileError("invalid file extension \"" + ext + "\"");

    const std::filesystem::path dirPath = root_ / type;
    std::error_code ec;
    std::filesystem::create_directories(dirPath, ec);
    if (ec) throw FileError("cannot create the folder " + dirPath.string() + ": " + ec.message());

    Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) fail("cannot open the folder " + dirPath.string(), errno);
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) fail("cannot read the uploaded file " + source.string(), errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) fail("cannot read the uploaded file " + source.string(), errno);
    if (!S_ISREG(st.st_mode)) fail("cannot read the uploaded file " + source.string(), EINVAL);
    // Received files are private to the session; stored ones are read like any stored file.
    if (::fchmod(in.fd, 0644) != 0) fail("cannot store the uploaded file", errno);
    if (int err = sync_(in.fd)) fail("cannot write the uploaded file", err);

    int err = 0;
    std::string stored = linkUnderFreeName(AT_FDCWD, source.string(), dir.fd, ext, t, err);
    if (stored.empty() && err == EXDEV)
        stored = copyUnderFreeName(in.fd, dir.fd, dirPath, ext, t, sync_);
    else if (stored.empty())
        fail("cannot store the uploaded file in " + dirPath.string(), err);

    if (int e = sync_(dir.fd)) {
        ::unlinkat(dir.fd, stored.c_str(), 0);
        fail("cannot write the folder " + dirPath.string(), e);
    }
    // The stored name holds the bytes now. Should the received name stay, it goes with the
    // session's temporary folder.
    ::unlink(source.c_str());
    return stored;
}

bool FileStore::remove(const std::string& type, const std::string& resName) const {
    if (!isPlainName(type) || !isPlainName(resName))
        throw FileError("invalid stored file \"" + type + "/" + resName + "\"");
    const std::filesystem::path p = path(type, resName);
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("cannot remove " + p.string(), errno);
}

int FileStore::sweepLeftovers() const {
    int removed = 0;
    for (const auto& folder : std::filesystem::directory_iterator(root_)) {
        if (!folder.is_directory()) continue;
        for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
            if (e.path().filename().string().rfind(kTempPrefix, 0) != 0 || !e.is_regular_file()) continue;
            std::error_code ec;
            if (!std::filesystem::remove(e.path(), ec) || ec)
                throw FileError("cannot remove " + e.path().string() + ": " + ec.message());
            ++removed;
        }
    }
    return removed;
}

}  // namespace store
