#pragma once
// The sink of an upload in the stored files: the bytes go into a new stored file as they arrive
// (a temporary file in the files folder, a multipart upload into the bucket), which the file
// rules commit once the page decides to keep it. Going before that, it leaves nothing behind.
#include <cstdint>
#include <memory>
#include <string>

#include "store/files.hpp"
#include "ui/upload_sink.hpp"

class StoredUpload final : public ui::UploadSink {
public:
    // A new stored file for the client's name; throws ui::UploadRefused, 507 when the store has
    // no room for `length` bytes. Bytes that come in one request may stream on into the store.
    StoredUpload(store::FileStore& files, const std::string& clientName, std::uint64_t length, ui::UploadArrival arrival);

    void append(const char* data, std::size_t size) override;
    void finish() override {}

    // The stored file being written, for the file rules to commit.
    const std::shared_ptr<store::FileStore::Writer>& writer() const noexcept { return writer_; }

    // This sink behind an upload the layer hands over; throws std::logic_error for another kind.
    static StoredUpload& of(ui::UploadSink& sink);

private:
    std::shared_ptr<store::FileStore::Writer> writer_;
};
