#include "ui/source_sender.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ui {

SourceSender::SourceSender(std::shared_ptr<StaticReader> reader, std::string header, unsigned status,
                           std::uint64_t count)
    : reader_(std::move(reader)), header_(std::move(header)), status_(status), count_(count) {}

void SourceSender::readNext() {
    std::string& buffer = buffers_[spare_];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count_ - read_));
    buffer.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const std::size_t n = reader_->read(buffer.data() + got, want - got);
        if (n == 0) throw std::runtime_error("the file ended " + std::to_string(count_ - read_ - got) + " bytes early");
        got += n;
    }
    filled_[spare_] = got;
    read_ += got;
    if (read_ == count_) reader_.reset();  // the source's connection goes back at once
}

std::string_view SourceSender::next() {
    const int ready = spare_;
    spare_ = 1 - spare_;
    // Handed out once: a buffer that readNext did not fill again since gives nothing more.
    return std::string_view(buffers_[ready].data(), std::exchange(filled_[ready], 0));
}

}  // namespace ui
