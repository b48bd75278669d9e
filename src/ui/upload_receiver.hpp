#pragma once
// An upload being received: the body of POST /~ui/upload written into the temporary file of
// its session's ticket as it arrives. Until finish() hands the file to the session it is
// unfinished, and going out of scope (the client went away, the disk filled up, the server
// failed) removes it and gives the ticket back.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ui/session.hpp"
#include "ui/unique_fd.hpp"

namespace ui {

// The upload cannot go on: the HTTP status and the reason the browser shows.
struct UploadRefused : std::runtime_error {
    UploadRefused(int status, const std::string& reason) : std::runtime_error(reason), status(status) {}
    int status;
};

class UploadReceiver {
public:
    // Opens the ticket's file for a body of `length` bytes; throws UploadRefused when the disk
    // has no room for it or the file cannot be made.
    UploadReceiver(std::shared_ptr<Session> session, UploadTicket ticket, std::uint64_t length);
    ~UploadReceiver();
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    std::uint64_t remaining() const noexcept { return remaining_; }
    // Appends the next bytes of the body; throws UploadRefused when they cannot be written.
    void write(const char* data, std::size_t size);
    // The whole body arrived: the file is the session's now; returns the token the browser
    // hands back with its event.
    std::string finish();

private:
    std::shared_ptr<Session> session_;
    UploadTicket ticket_;
    UniqueFd fd_;
    std::uint64_t received_ = 0;
    std::uint64_t remaining_;
    bool finished_ = false;
};

}  // namespace ui
