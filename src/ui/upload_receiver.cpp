#include "ui/upload_receiver.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ui {

UploadReceiver::UploadReceiver(std::shared_ptr<Session> session, UploadTicket ticket, std::uint64_t length)
    : session_(std::move(session)), ticket_(std::move(ticket)), remaining_(length) {
    std::error_code ec;
    const auto space = std::filesystem::space(ticket_.path.parent_path(), ec);
    if (!ec && space.available < length) throw UploadRefused(507, "磁盘空间不足");
    fd_ = UniqueFd(::open(ticket_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) throw UploadRefused(500, "无法创建临时文件");
}

UploadReceiver::~UploadReceiver() {
    if (finished_) return;
    fd_.reset();
    std::error_code ec;
    std::filesystem::remove(ticket_.path, ec);
    session_->uploads().abandonUpload(ticket_);
}

void UploadReceiver::write(const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_.get(), data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) throw UploadRefused(507, "磁盘空间不足");
            throw UploadRefused(500, std::string("写入失败: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    received_ += size;
    remaining_ -= size;
}

std::string UploadReceiver::finish() {
    fd_.reset();
    std::string token = session_->uploads().finishUpload(ticket_, received_);
    finished_ = true;
    return token;
}

}  // namespace ui
