#pragma once
// Content types by file extension: the system's table (/etc/mime.types, read once at start)
// first, the layer's own for what it lacks. A text file of the files folder is told UTF-8 from
// GB 18030 by its bytes, decided once per file version and remembered.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ui {

class ContentTypes {
public:
    // Reads the table at `table` ("type ext ext…" lines, '#' comments); a table that cannot be
    // read leaves only the layer's own types, which is said on standard error.
    explicit ContentTypes(const std::filesystem::path& table = "/etc/mime.types");

    // By the name alone; a text type says UTF-8.
    std::string typeOf(const std::filesystem::path& file) const;
    // A file open as `fd` with that status: a text type says UTF-8 when its bytes are, else
    // GB 18030 (the superset of GBK, which older editors here save).
    std::string typeOfFile(const std::filesystem::path& file, int fd, const struct stat& st);
    // The same for a file of another store, named `name` with that validator and size;
    // `readStart(n)` returns its first n bytes (or fewer), and is called only for a text type
    // whose charset is not remembered. Blocks as the read does.
    std::string typeOfObject(const std::filesystem::path& name, const std::string& etag, std::uint64_t size,
                             const std::function<std::string(std::size_t)>& readStart);

    // Text files whose charset is remembered at most, the oldest forgotten first.
    static constexpr std::size_t kRemembered = 4096;
    // How much of a text file is looked at.
    static constexpr std::size_t kSniffBytes = 1 << 20;

private:
    std::string baseType(const std::filesystem::path& file) const;
    // Whether the file of that version is UTF-8: remembered, or read and remembered.
    bool utf8Version(const std::string& version, std::uint64_t size, const std::function<std::string(std::size_t)>& readStart);

    std::unordered_map<std::string, std::string> byExtension_;  // lower-case extension, no dot

    // The charset decided per file version: for a file of a folder its device, inode, size and
    // modification time; for a file of another store its name, validator and size.
    std::mutex mutex_;
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, bool> utf8_;
};

}  // namespace ui
