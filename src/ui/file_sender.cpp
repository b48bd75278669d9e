#include "ui/file_sender.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace ui {

FileSender::Progress FileSender::send(int socket) {
    while (remaining_ > 0) {
        off_t offset = static_cast<off_t>(offset_);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 1 << 30));
        const ssize_t n = ::sendfile(socket, file_.get(), &offset, want);
        if (n > 0) {
            offset_ += static_cast<std::uint64_t>(n);
            remaining_ -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Progress::Blocked;
        // EPIPE or ECONNRESET (SIGPIPE is ignored, so this ends the connection only), or 0: the
        // file is shorter than it was.
        return Progress::Failed;
    }
    file_.reset();
    return Progress::Done;
}

}  // namespace ui
