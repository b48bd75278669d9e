#pragma once
// A static file's answer: its header, then the bytes of the range asked for, straight from the
// file to the socket with sendfile.
#include <cstdint>
#include <string>

#include "ui/unique_fd.hpp"

namespace ui {

class FileSender {
public:
    // Sends `count` bytes of the file from `first` after the header (an answer of that status).
    FileSender(UniqueFd file, std::string header, unsigned status, std::uint64_t first, std::uint64_t count)
        : file_(std::move(file)), header_(std::move(header)), status_(status), offset_(first), remaining_(count), total_(count) {}

    const std::string& header() const noexcept { return header_; }
    unsigned status() const noexcept { return status_; }
    std::uint64_t sent() const noexcept { return total_ - remaining_; }

    enum class Progress {
        Done,     // every byte is out
        Blocked,  // the socket takes no more now: wait until it is writable
        Failed,   // the peer went away, or the file shrank under us
    };
    // Sends what a non-blocking socket takes now.
    Progress send(int socket);

private:
    UniqueFd file_;
    std::string header_;
    unsigned status_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    std::uint64_t total_;
};

}  // namespace ui
