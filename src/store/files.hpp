#pragma once
// The files folder: files/<type>/<stored name>, stored names made from the upload time.
#include <chrono>
#include <filesystem>
#include <string>

namespace store {

using Clock = std::chrono::system_clock;

// "yyyy-MM-dd hh:mm:ss", local time.
std::string formatDate(Clock::time_point t);
// "yyyyMMddhhmmsszzz", local time, 17 digits.
std::string formatStamp(Clock::time_point t);
// The lower-cased extension from the last "." on, including the dot; empty without one.
std::string lowerExtension(const std::string& fileName);

class FileStore {
public:
    // root is the files folder; it is created with its parents when missing.
    explicit FileStore(std::filesystem::path root);
    const std::filesystem::path& root() const noexcept { return root_; }

    // files folder / type / resName
    std::filesystem::path path(const std::string& type, const std::string& resName) const;
    // "files/" + type + "/" + resName, each part percent-encoded for use in a URL.
    static std::string url(const std::string& type, const std::string& resName);

    // Stores a copy of source under type/ as stamp(t) + ext, whole or not at all: the bytes go
    // to a temporary name, are flushed, then linked into place. When the name is taken (two
    // uploads in one millisecond) the next free millisecond is used. Returns the stored name.
    // Throws std::runtime_error with a readable reason on failure, leaving nothing behind.
    std::string storeCopy(const std::filesystem::path& source, const std::string& type,
                          const std::string& ext, Clock::time_point t) const;

private:
    std::filesystem::path root_;
};

}  // namespace store
