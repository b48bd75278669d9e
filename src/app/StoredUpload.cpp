#include "app/StoredUpload.hpp"

#include <iostream>
#include <stdexcept>

#include "app/FileRules.hpp"

namespace {
// Runs a step of the store. The browser is told that the store is full, or only that the upload
// failed: the store's own words may name its folder or address, so they go to the log.
template <class Step>
void storing(Step step) {
    try {
        step();
    } catch (const store::NoRoom& e) {
        std::cerr << "netdisk-server: an upload cannot be stored: " << e.what() << std::endl;
        throw ui::UploadRefused(507, "磁盘空间不足");
    } catch (const store::FileError& e) {
        std::cerr << "netdisk-server: an upload cannot be stored: " << e.what() << std::endl;
        throw ui::UploadRefused(500, "上传失败");
    }
}
}  // namespace

StoredUpload::StoredUpload(store::FileStore& files, const std::string& clientName, std::uint64_t length,
                           ui::UploadArrival arrival) {
    storing([&] {
        files.checkRoom(length);
        const auto streamed = arrival == ui::UploadArrival::OneRequest ? std::optional(length) : std::nullopt;
        writer_ = FileRules::writerFor(files, clientName, streamed);
    });
}

void StoredUpload::append(const char* data, std::size_t size) {
    storing([&] { writer_->append(data, size); });
}

StoredUpload& StoredUpload::of(ui::UploadSink& sink) {
    auto* stored = dynamic_cast<StoredUpload*>(&sink);
    if (!stored) throw std::logic_error("an upload that did not go into the stored files");
    return *stored;
}
