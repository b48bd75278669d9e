#pragma once
// Static file rules: which URL maps to which file under a mounted folder, and the HTTP
// details of serving it (ranges, validators, content types). Pure functions; the HTTP
// connection does the I/O.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/unique_fd.hpp"

namespace ui {

// The bytes of a static file that is not in a folder, pulled by the sender.
class StaticReader {
public:
    virtual ~StaticReader() = default;
    // Fills up to n bytes and returns how many; 0 at the end. Blocks; throws on failure.
    virtual std::size_t read(char* out, std::size_t n) = 0;
};

// What an answer's validators are made from, for a file that is not in a folder.
struct StaticObject {
    std::uint64_t size = 0;
    std::string etag;               // a strong validator, quoted
    std::int64_t lastModified = 0;  // Unix seconds
};

// Where the files of a mount are when they are not in its folder (another store). Both calls
// block and run on the blocking pool; both throw when the store cannot be reached.
struct StaticSource {
    // What stands at the decoded path below the mount ("doc/a.pdf"), or nothing.
    std::function<std::optional<StaticObject>(const std::string& relative)> find;
    // count bytes of it from first.
    std::function<std::unique_ptr<StaticReader>(const std::string& relative, std::uint64_t first, std::uint64_t count)>
        open;
};

// A URL prefix ("files/") served from a folder, or from a source.
struct StaticMount {
    std::string prefix;              // without leading slash, ending in "/"
    std::filesystem::path folder;    // absolute; unused with a source
    bool sandbox = false;            // answer with Content-Security-Policy: sandbox
    std::string cacheControl;        // the Cache-Control header, when set
    std::shared_ptr<const StaticSource> source;  // set: the files are read from it
};

// Outcome of looking up a request target among the mounts.
struct StaticLookup {
    enum class Kind { NotMine, Found, NotFound } kind = Kind::NotMine;
    const StaticMount* mount = nullptr;
    std::filesystem::path file;      // the regular file, when Found in a folder
    std::string relative;            // decoded path below the mount ("music/x.mp3"), when Found
    // That file opened for reading, when Found in a folder and opened beneath it (the answer
    // sends from it; copies of the lookup share it, the first answer takes it).
    std::shared_ptr<UniqueFd> opened;
};

// Maps a request target ("/files/doc/a%20b.pdf?x=1") to a regular file inside one of the mounts.
// NotMine when no prefix matches. NotFound for a missing file and for anything that could leave
// its folder: "..", "." segments, percent-encoded slashes or backslashes, backslashes, NUL,
// absolute paths, bad percent-encoding, and symbolic links that resolve outside the folder.
// Below a mount with a source the path is only checked: whether the file is there is the
// source's to say.
StaticLookup lookupStatic(const std::vector<StaticMount>& mounts, std::string_view target);

// A byte range [first, last] of a file of known size.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;
};

// Interprets a Range header for a file of the given size. Only single "bytes=" ranges are served
// partially; a malformed header or a multi-range asks for the whole file.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// Content type by extension (case-insensitive); "application/octet-stream" when unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

// A strong validator from size and modification time: "\"<hex size>-<hex mtime ns>\"".
std::string makeEtag(std::uint64_t size, std::int64_t mtimeNs);
// RFC 7231 IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::int64_t unixSeconds);

// Percent-decodes; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace ui
