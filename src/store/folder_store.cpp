#include "store/folder_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace store {

namespace {

constexpr const char* kTempPrefix = ".tmp-";
// How many written bytes of a new file go to the disk together while later ones still come.
constexpr std::uint64_t kWriteBehind = 8u << 20;

[[noreturn]] void fail(const std::string& what, int err) {
    throw FileError(what + ": " + std::generic_category().message(err));
}

class Fd {
public:
    explicit Fd(int f = -1) noexcept : fd_(f) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the close error (a deferred write error shows here).
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

Fd openFolder(const std::filesystem::path& p) {
    Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("cannot open the folder " + p.string(), errno);
    return dir;
}

std::string randomSuffix() {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[rd() % 36];
    return s;
}

Clock::time_point modifiedOf(const struct stat& st) {
    using namespace std::chrono;
    return Clock::time_point(duration_cast<Clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::string hex(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return out;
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

// A file under a temporary name of a category folder, removed unless it was linked under a
// stored name; the bytes are written to it, then it is flushed and linked.
class TempFile {
public:
    TempFile(Fd dir, std::filesystem::path dirPath, FolderStore::Sync sync)
        : dir_(std::move(dir)), dirPath_(std::move(dirPath)), sync_(std::move(sync)) {
        for (int attempt = 0; attempt < 100 && out_.get() < 0; ++attempt) {
            std::string name = kTempPrefix + randomSuffix();
            Fd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.get() >= 0) {
                name_ = std::move(name);
                out_ = std::move(fd);
            } else if (errno != EEXIST) {
                fail("cannot create a file in " + dirPath_.string(), errno);
            }
        }
        if (out_.get() < 0) fail("cannot create a file in " + dirPath_.string(), EEXIST);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
    }

    int fd() const noexcept { return out_.get(); }
    const std::filesystem::path& folder() const noexcept { return dirPath_; }

    // Flushes the bytes and links them under a free stored name; the temporary name goes.
    std::string linkUnder(const std::string& ext, Clock::time_point t) {
        // A stored file's time is when it was stored (the sweep's grace counts from there), not
        // when its last byte came: the page may decide to keep it long after.
        if (::futimens(out_.get(), nullptr) != 0) fail("cannot store the uploaded file", errno);
        if (int err = sync_(out_.get())) fail("cannot write the uploaded file", err);
        if (int err = out_.close()) fail("cannot write the uploaded file", err);
        int err = 0;
        std::string stored = linkUnderFreeName(dir_.get(), name_, dir_.get(), ext, t, err);
        if (stored.empty()) fail("cannot store the uploaded file in " + dirPath_.string(), err);
        // The folder is flushed holding the stored name alone.
        ::unlinkat(dir_.get(), name_.c_str(), 0);
        name_.clear();
        if (int e = sync_(dir_.get())) {
            ::unlinkat(dir_.get(), stored.c_str(), 0);
            fail("cannot write the folder " + dirPath_.string(), e);
        }
        return stored;
    }

private:
    Fd dir_;
    std::filesystem::path dirPath_;
    FolderStore::Sync sync_;
    Fd out_;
    std::string name_;
};

class FolderWriter final : public FileStore::Writer {
public:
    FolderWriter(Fd dir, std::filesystem::path dirPath, std::string ext, FolderStore::Sync sync)
        : temp_(std::move(dir), std::move(dirPath), std::move(sync)), ext_(std::move(ext)) {}

    void append(const char* data, std::size_t size) override {
        if (broken_) throw FileError("the uploaded file was not written whole");
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(temp_.fd(), data + done, size - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                broken_ = true;
                const std::string what = "cannot write the uploaded file in " + temp_.folder().string();
                if (errno == ENOSPC || errno == EDQUOT) throw NoRoom(what + ": " + std::generic_category().message(errno));
                fail(what, errno);
            }
            done += static_cast<std::size_t>(w);
        }
        size_ += size;
        startWriteBack();
    }
    std::uint64_t size() const noexcept override { return size_; }
    std::string commit(Clock::time_point t) override {
        if (broken_ || committed_) throw FileError("the uploaded file was not written whole");
        broken_ = true;  // a failure below leaves nothing to commit again
        std::string stored = temp_.linkUnder(ext_, t);
        committed_ = true;
        return stored;
    }

private:
    // Every full stretch of kWriteBehind bytes starts on its way to the disk while the rest
    // comes, so that the flush at the commit waits only for the last stretch, not for the
    // whole file: a large upload's disk writes overlap its receiving instead of following it.
    // It also keeps a fast upload from piling up the whole file in dirty memory. A failure here
    // only loses the head start: the flush at the commit reports any write that failed.
    void startWriteBack() noexcept {
        if (size_ - writtenBack_ < kWriteBehind) return;
        const std::uint64_t length = (size_ - writtenBack_) / kWriteBehind * kWriteBehind;
        ::sync_file_range(temp_.fd(), static_cast<off_t>(writtenBack_), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
        writtenBack_ += length;
    }

    TempFile temp_;
    std::string ext_;
    std::uint64_t writtenBack_ = 0;
    std::uint64_t size_ = 0;
    bool broken_ = false;
    bool committed_ = false;
};

class FolderReader final : public FileStore::Reader {
public:
    FolderReader(Fd fd, std::uint64_t left) : fd_(std::move(fd)), left_(left) {}
    std::size_t read(char* data, std::size_t size) override {
        if (left_ == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        for (;;) {
            const ssize_t n = ::read(fd_.get(), data, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read the stored file", errno);
            if (n == 0) throw FileError("the stored file ended early");
            left_ -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

private:
    Fd fd_;
    std::uint64_t left_;
};

}  // namespace

FolderStore::FolderStore(std::filesystem::path root, Sync sync) : root_(std::move(root)), sync_(std::move(sync)) {
    if (!sync_) sync_ = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; };
    std::filesystem::create_directories(root_);
}

std::filesystem::path FolderStore::path(const std::string& type, const std::string& resName) const {
    return root_ / type / resName;
}

std::filesystem::path FolderStore::categoryFolder(const std::string& type) const {
    const std::filesystem::path dirPath = root_ / type;
    std::error_code ec;
    std::filesystem::create_directories(dirPath, ec);
    if (ec) throw FileError("cannot create the folder " + dirPath.string() + ": " + ec.message());
    return dirPath;
}

std::unique_ptr<FileStore::Writer> FolderStore::create(const std::string& type, const std::string& ext) {
    if (!isStoredKeyPart(type)) throw FileError("invalid file category \"" + type + "\"");
    if (!isStoredExtension(ext)) throw FileError("invalid file extension \"" + ext + "\"");
    const std::filesystem::path dirPath = categoryFolder(type);
    return std::make_unique<FolderWriter>(openFolder(dirPath), dirPath, ext, sync_);
}

void FolderStore::checkRoom(std::uint64_t bytes) const {
    std::error_code ec;
    const auto space = std::filesystem::space(root_, ec);
    if (!ec && space.available < bytes)
        throw NoRoom("the disk of " + root_.string() + " has " + std::to_string(space.available) + " bytes free, not " +
                     std::to_string(bytes));
}

std::string FolderStore::moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                                Clock::time_point t) {
    if (!isStoredKeyPart(type)) throw FileError("invalid file category \"" + type + "\"");
    if (!isStoredExtension(ext)) throw FileError("invalid file extension \"" + ext + "\"");
    const std::filesystem::path dirPath = categoryFolder(type);
    Fd dir = openFolder(dirPath);
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("cannot read the uploaded file " + source.string(), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("cannot read the uploaded file " + source.string(), errno);
    if (!S_ISREG(st.st_mode)) fail("cannot read the uploaded file " + source.string(), EINVAL);
    // Received files are private to the session; stored ones are read like any stored file.
    if (::fchmod(in.get(), 0644) != 0) fail("cannot store the uploaded file", errno);
    // A stored file's time is when it was stored (the sweep's grace counts from there), not
    // when it was received: a replace may be answered long after.
    if (::futimens(in.get(), nullptr) != 0) fail("cannot store the uploaded file", errno);
    if (int err = sync_(in.get())) fail("cannot write the uploaded file", err);

    int err = 0;
    std::string stored = linkUnderFreeName(AT_FDCWD, source.string(), dir.get(), ext, t, err);
    if (stored.empty() && err == EXDEV) {
        TempFile copy(openFolder(dirPath), dirPath, sync_);
        if (int e = copyAll(in.get(), copy.fd())) fail("cannot copy the uploaded file", e);
        stored = copy.linkUnder(ext, t);
    } else if (stored.empty()) {
        fail("cannot store the uploaded file in " + dirPath.string(), err);
    } else if (int e = sync_(dir.get())) {
        ::unlinkat(dir.get(), stored.c_str(), 0);
        fail("cannot write the folder " + dirPath.string(), e);
    }
    // The stored name holds the bytes now. Should the received name stay, it goes with the
    // session's temporary folder.
    ::unlink(source.c_str());
    return stored;
}

bool FolderStore::remove(const std::string& type, const std::string& resName) {
    checkKey(type, resName);
    const std::filesystem::path p = path(type, resName);
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("cannot remove " + p.string(), errno);
}

std::optional<StoredInfo> FolderStore::stat(const std::string& type, const std::string& resName) {
    checkKey(type, resName);
    const std::filesystem::path p = path(type, resName);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("cannot read " + p.string(), errno);
    }
    if (!S_ISREG(st.st_mode)) throw FileError(p.string() + " is not a stored file");
    StoredInfo info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = modifiedOf(st);
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "\"" + a temporary string.
    info.etag = "\"";
    info.etag += hex(info.size);
    info.etag += '-';
    info.etag += hex(static_cast<std::uint64_t>(ns));
    info.etag += '"';
    return info;
}

void FolderStore::list(const std::function<void(const StoredEntry&)>& visit) {
    std::error_code ec;
    for (const auto& folder : std::filesystem::directory_iterator(root_, ec)) {
        const std::string type = folder.path().filename().string();
        if (!isStoredKeyPart(type) || !folder.is_directory()) continue;
        for (const auto& e : std::filesystem::directory_iterator(folder.path(), ec)) {
            const std::string name = e.path().filename().string();
            struct stat st {};
            if (name.rfind(kTempPrefix, 0) == 0 || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            visit(StoredEntry{type, name, modifiedOf(st)});
        }
        if (ec) throw FileError("cannot read the folder " + folder.path().string() + ": " + ec.message());
    }
    if (ec) throw FileError("cannot read the folder " + root_.string() + ": " + ec.message());
}

int FolderStore::sweepUnfinished(Clock::time_point startedBefore) {
    int removed = 0;
    for (const auto& folder : std::filesystem::directory_iterator(root_)) {
        if (!folder.is_directory()) continue;
        for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
            struct stat st {};
            if (e.path().filename().string().rfind(kTempPrefix, 0) != 0 || ::lstat(e.path().c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode) || modifiedOf(st) >= startedBefore)
                continue;
            if (::unlink(e.path().c_str()) != 0 && errno != ENOENT) fail("cannot remove " + e.path().string(), errno);
            ++removed;
        }
    }
    return removed;
}

std::optional<std::filesystem::path> FolderStore::localPath(const std::string& type,
                                                            const std::string& resName) const {
    checkKey(type, resName);
    return path(type, resName);
}

std::unique_ptr<FileStore::Reader> FolderStore::open(const std::string& type, const std::string& resName,
                                                     std::uint64_t offset, std::optional<std::uint64_t> length) {
    checkKey(type, resName);
    const std::filesystem::path p = path(type, resName);
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot read " + p.string(), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read " + p.string(), errno);
    if (!S_ISREG(st.st_mode)) throw FileError(p.string() + " is not a stored file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || (length && *length > size - offset)) throw FileError("the range lies outside " + p.string());
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail("cannot read " + p.string(), errno);
    return std::make_unique<FolderReader>(std::move(fd), length ? *length : size - offset);
}

}  // namespace store
