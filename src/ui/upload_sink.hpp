#pragma once
// Where the bytes of one upload go as they arrive. The application names its own sinks (its
// store); without one they go into a file of the session's temporary folder. A sink may be fed
// by one request or by several over time; it is finished once every byte is in, and one that
// goes before that (the client went away, the window closed, the session ended) gives up what
// it took, leaving nothing behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "ui/unique_fd.hpp"

namespace ui {

// The upload cannot go on: the HTTP status and the reason the browser shows.
struct UploadRefused : std::runtime_error {
    UploadRefused(int status, const std::string& reason) : std::runtime_error(reason), status(status) {}
    int status;
};

class UploadSink {
public:
    // Destroying a sink that was not finished, or whose bytes its owner did not keep, gives
    // them up.
    virtual ~UploadSink() = default;
    // Takes the next bytes. May wait while earlier ones go out (a disk, a network), so it is
    // called off the I/O threads. Throws UploadRefused; the sink takes no more after that.
    virtual void append(const char* data, std::size_t size) = 0;
    // Every byte is in. Throws UploadRefused when what was taken cannot be kept.
    virtual void finish() = 0;
};

// How an upload's bytes come: all in one request, or over several that a broken link may space
// out (a resumable upload).
enum class UploadArrival { OneRequest, Resumable };

// Opens the sink of a new upload from the client's name (without any folder part), its length
// and how its bytes come. Throws UploadRefused (507 when there is no room for that length).
using UploadSinkFactory =
    std::function<std::unique_ptr<UploadSink>(const std::string& fileName, std::uint64_t length, UploadArrival arrival)>;

// The layer's own sink: a new file in a folder, removed with the sink unless its owner kept it.
class FileSink final : public UploadSink {
public:
    // Creates path (which must not exist) for `length` bytes; throws UploadRefused when its
    // folder has no room for them or the file cannot be made.
    FileSink(std::filesystem::path path, std::uint64_t length);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void append(const char* data, std::size_t size) override;
    void finish() override;
    // The finished file is the caller's from now on: it stays when the sink goes.
    const std::filesystem::path& keep() noexcept {
        kept_ = true;
        return path_;
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool kept_ = false;
};

}  // namespace ui
