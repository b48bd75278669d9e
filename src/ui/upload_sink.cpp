/*
 * Writes an upload into a new file. The descriptor doubles as state: once a failed write or
 * finish() has closed it, further calls to append() or finish() throw.
 */
#include "ui/upload_sink.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace ui {

FileSink::FileSink(std::filesystem::path path, std::uint64_t length) : path_(std::move(path)) {
    std::error_code ec;
    const auto space = std::filesystem::space(path_.parent_path(), ec);
    if (!ec && space.available < length) throw UploadRefused(507, "磁盘空间不足");
    // O_EXCL refuses an existing path; as the constructor then throws, the destructor does not run
    // and that file stays.
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) throw UploadRefused(500, "无法创建临时文件");
}

FileSink::~FileSink() {
    if (kept_) return;
    fd_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void FileSink::append(const char* data, std::size_t size) {
    if (!fd_) throw UploadRefused(500, "写入失败");
    for (std::size_t done = 0; done < size;) {
        // A write may take only part: with 4 of 10 bytes taken, the next asks for 6.
        const ssize_t n = ::write(fd_.get(), data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because closing the descriptor may change errno.
            const int err = errno;
            fd_.reset();
            if (err == ENOSPC || err == EDQUOT) throw UploadRefused(507, "磁盘空间不足");
            throw UploadRefused(500, std::string("写入失败: ") + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
}

void FileSink::finish() {
    if (!fd_) throw UploadRefused(500, "写入失败");
    fd_.reset();
}

}  // namespace ui
