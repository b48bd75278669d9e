#pragma once
// The files folder: files/<type>/<stored name>, stored names made from the upload time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace store {

using Clock = std::chrono::system_clock;

// "yyyy-MM-dd hh:mm:ss", local time.
std::string formatDate(Clock::time_point t);
// "yyyyMMddhhmmsszzz", local time, 17 digits.
std::string formatStamp(Clock::time_point t);
// The lower-cased extension from the last "." on, including the dot; empty without one.
std::string lowerExtension(const std::string& fileName);

// A failure of the files folder (not of the database); what() is a readable reason.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FileStore {
public:
    // Flushes an open file or folder to the disk; returns 0 or an errno value.
    using Sync = std::function<int(int fd)>;

    // root is the files folder; it is created with its parents when missing. sync defaults to
    // fsync(2).
    explicit FileStore(std::filesystem::path root, Sync sync = {});
    const std::filesystem::path& root() const noexcept { return root_; }

    // files folder / type / resName
    std::filesystem::path path(const std::string& type, const std::string& resName) const;
    // "files/" + type + "/" + resName, each part percent-encoded for use in a URL.
    static std::string url(const std::string& type, const std::string& resName);

    // Moves source into type/ as stamp(t) + ext, whole or not at all: source is flushed, linked
    // into place and the folder flushed before source goes. Only across file systems are the
    // bytes copied (to a temporary name, flushed, then linked). When the name is taken (two
    // uploads in one millisecond) the next free millisecond is used. Returns the stored name.
    // Throws FileError on failure, leaving nothing behind in the store and source in place.
    std::string moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                       Clock::time_point t) const;

    // Removes a stored file; false when it was missing already. Throws FileError when it is
    // there and cannot be removed.
    bool remove(const std::string& type, const std::string& resName) const;

    // Removes the temporary files that a store cut short (a killed server) left in the category
    // folders; returns how many went. Only for the server's start: sessions store meanwhile.
    int sweepLeftovers() const;

private:
    std::filesystem::path root_;
    Sync sync_;
};

}  // namespace store
