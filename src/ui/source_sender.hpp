#pragma once
// A static answer whose bytes come from a source that is read, not a file that is sent: the
// header, then the range asked for in chunks. While one chunk goes to the socket the next is
// read on the blocking pool, so neither side waits for the other; two chunks are held at most.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/static_files.hpp"

namespace ui {

class SourceSender {
public:
    static constexpr std::size_t kChunk = 1 << 20;

    SourceSender(std::shared_ptr<StaticReader> reader, std::string header, unsigned status, std::uint64_t count);

    const std::string& header() const noexcept { return header_; }
    unsigned status() const noexcept { return status_; }
    std::uint64_t sent() const noexcept { return sent_; }
    bool allRead() const noexcept { return read_ == count_; }

    // Reads the next chunk into the spare buffer, blocking: run on the blocking pool, while the
    // other chunk is being sent. Throws what the reader throws, and std::runtime_error when the
    // source ends before the range does.
    void readNext();
    // The chunk that readNext filled becomes the one to send; empty once every byte was read.
    std::string_view next();
    // The chunk handed out by next() is out.
    void markSent(std::size_t n) noexcept { sent_ += n; }

private:
    std::shared_ptr<StaticReader> reader_;
    std::string header_;
    unsigned status_;
    std::uint64_t count_;
    std::uint64_t read_ = 0;
    std::uint64_t sent_ = 0;
    std::array<std::string, 2> buffers_;
    std::array<std::size_t, 2> filled_ = {0, 0};
    int spare_ = 0;  // the buffer readNext fills
};

}  // namespace ui
