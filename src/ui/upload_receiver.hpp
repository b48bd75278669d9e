#pragma once
// An upload being received: the body of POST /~ui/upload fed into its sink as it arrives. Until
// finish() hands the finished sink to the session it is unfinished, and going out of scope (the
// client went away, the store refused, the server failed) gives the sink up, leaving nothing
// behind, and gives the ticket back.
#include <cstdint>
#include <memory>
#include <string>

#include "ui/session.hpp"
#include "ui/upload_sink.hpp"

namespace ui {

class UploadReceiver {
public:
    // Opens the ticket's sink for a body of `length` bytes; throws UploadRefused when there is
    // no room for it or the sink cannot be made.
    UploadReceiver(std::shared_ptr<Session> session, UploadTicket ticket, std::uint64_t length, UploadArrival arrival);
    ~UploadReceiver();
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    std::uint64_t remaining() const noexcept { return remaining_; }
    // Appends the next bytes of the body; throws UploadRefused when they cannot be taken. May
    // wait for the store, so it runs off the I/O threads.
    void write(const char* data, std::size_t size);
    // The whole body arrived: the upload is the session's now; returns the token the browser
    // hands back with its event. Throws UploadRefused when the sink cannot keep the bytes.
    std::string finish();

private:
    std::shared_ptr<Session> session_;
    UploadTicket ticket_;
    std::unique_ptr<UploadSink> sink_;  // none once finished
    std::uint64_t received_ = 0;
    std::uint64_t remaining_;
};

}  // namespace ui
