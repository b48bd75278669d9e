/*
 * Passes a body of declared length to a sink the session opens; then finish() hands ticket and
 * sink over, or the destructor gives both up.
 */
#include "ui/upload_receiver.hpp"

namespace ui {

UploadReceiver::UploadReceiver(std::shared_ptr<Session> session, UploadTicket ticket, std::uint64_t length,
                               UploadArrival arrival)
    : session_(std::move(session)), ticket_(std::move(ticket)), remaining_(length) {
    try {
        sink_ = session_->uploads().openSink(ticket_, length, arrival);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the ticket goes back here.
        session_->uploads().abandonUpload(ticket_);
        throw;
    }
}

UploadReceiver::~UploadReceiver() {
    if (!sink_) return;
    sink_.reset();  // gives the bytes up
    session_->uploads().abandonUpload(ticket_);
}

void UploadReceiver::write(const char* data, std::size_t size) {
    if (size > remaining_) throw UploadRefused(400, "上传内容超出声明的长度");
    sink_->append(data, size);
    received_ += size;
    remaining_ -= size;
}

std::string UploadReceiver::finish() {
    // If this throws, sink_ is still set and the destructor cleans up.
    sink_->finish();
    return session_->uploads().finishUpload(ticket_, std::move(sink_), received_);
}

}  // namespace ui
