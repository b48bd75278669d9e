#pragma once
// The stored files in a folder of the local disk (or a network filesystem mounted alike on
// every server): <root>/<type>/<stored name>. A new file is written under a temporary name
// (".tmp-…") in its category folder, flushed, and linked under its stored name, which fails
// when the name is taken, so two servers never take the same one.
#include <functional>

#include "store/files.hpp"

namespace store {

class FolderStore final : public FileStore {
public:
    // Flushes an open file or folder to the disk; returns 0 or an errno value.
    using Sync = std::function<int(int fd)>;

    // root is the files folder; it is created with its parents when missing. sync defaults to
    // fsync(2).
    explicit FolderStore(std::filesystem::path root, Sync sync = {});
    const std::filesystem::path& root() const noexcept { return root_; }

    // files folder / type / resName
    std::filesystem::path path(const std::string& type, const std::string& resName) const;

    std::unique_ptr<Writer> create(const std::string& type, const std::string& ext) override;
    // The free space of the files folder's disk decides.
    void checkRoom(std::uint64_t bytes) const override;
    // Moves source into place, whole or not at all: source is flushed, linked into place and
    // the folder flushed before source goes. Only across file systems are the bytes copied (to
    // a temporary name, flushed, then linked).
    std::string moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                       Clock::time_point t) override;
    bool remove(const std::string& type, const std::string& resName) override;
    std::optional<StoredInfo> stat(const std::string& type, const std::string& resName) override;
    void list(const std::function<void(const StoredEntry&)>& visit) override;
    int sweepUnfinished(Clock::time_point startedBefore) override;
    std::optional<std::filesystem::path> localPath(const std::string& type,
                                                   const std::string& resName) const override;
    std::unique_ptr<Reader> open(const std::string& type, const std::string& resName, std::uint64_t offset,
                                 std::optional<std::uint64_t> length) override;
    std::string shownName() const override { return root_.string(); }

private:
    // The category folder, made when missing.
    std::filesystem::path categoryFolder(const std::string& type) const;

    std::filesystem::path root_;
    Sync sync_;
};

}  // namespace store
