#pragma once
// Where the stored files live. A stored file is named by its key <type>/<stored name>: the
// type is a category (doc, pic, music, video, other), the stored name the upload time
// (stamp, 17 digits) and the lower-cased extension of the client's name. The same key is the
// file's URL below files/ and the path below the files folder, or the object's key in a bucket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
// The extension part of a new stored name: lowerExtension of a well-formed UTF-8 name, its end
// cut (never inside a character) so that the 17 digits and it fit in NAME_MAX bytes, the
// longest name a file system takes.
std::string storedExtension(const std::string& fileName);

// A failure of the files' store (not of the database); what() is a readable reason.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The store has no room for the bytes (a full disk, a quota).
struct NoRoom : FileError {
    using FileError::FileError;
};

// What a store knows of one stored file.
struct StoredInfo {
    std::uint64_t size = 0;
    Clock::time_point modified;
    std::string etag;  // a strong validator as HTTP sends it, quotes included
};

// One stored file as a listing of the store names it.
struct StoredEntry {
    std::string type;
    std::string resName;
    Clock::time_point modified;
};

// The contract every store keeps:
// - Thread-safe: sessions call one store from many threads at once. A Writer or a Reader is
//   used by one thread at a time.
// - Calls block (a disk, a network) and belong on the blocking pool, not on an I/O thread.
// - Failures are FileError with a readable reason (a secret in an address is masked); a call
//   that fails changes nothing that is visible under a key.
// - A stored file appears under its key whole or not at all, and a key once handed out is
//   never reused for other bytes while it exists: two writers never get the same stored name,
//   on one server or on several sharing the store.
// - Nothing the store writes in passing (a temporary file, an unfinished multipart upload) is
//   visible as a key; sweepUnfinished() removes what a killed process left of those.
class FileStore {
public:
    virtual ~FileStore() = default;

    // A new stored file being written: bytes are appended as they arrive, then committed under
    // a free stored name. Destroying a writer that was not committed (or whose commit failed)
    // aborts it and leaves nothing behind.
    class Writer {
    public:
        virtual ~Writer() = default;
        // Appends bytes; may block while earlier bytes go out. Throws FileError (NoRoom when
        // the store is full); the writer cannot be committed after that.
        virtual void append(const char* data, std::size_t size) = 0;
        // The bytes appended so far.
        virtual std::uint64_t size() const noexcept = 0;
        // Makes the bytes the stored file <type>/<stamp(t)><ext>, or at the next free
        // millisecond after t when that name is taken; returns the stored name. Throws
        // FileError, leaving nothing stored. Call at most once.
        virtual std::string commit(Clock::time_point t) = 0;
    };

    // A writer for a new file of the category with that extension (lowerExtension of the
    // client's name: any text without a path separator, possibly empty or "."). Throws
    // FileError for an invalid category or extension, or when the store cannot be written.
    virtual std::unique_ptr<Writer> create(const std::string& type, const std::string& ext) = 0;
    // The same for a file whose bytes come in one go and are exactly `size`: a store elsewhere
    // may send them on as one object as they arrive. Committing after other than `size` bytes
    // throws FileError.
    virtual std::unique_ptr<Writer> createStreamed(const std::string& type, const std::string& ext, std::uint64_t size);

    // Throws NoRoom when the store cannot take that many bytes now, so that a new file that
    // would not fit is refused before any of it is sent. A store without such a limit to ask
    // (a bucket) takes any.
    virtual void checkRoom(std::uint64_t bytes) const = 0;

    // Takes in a finished local file (an upload received whole into the session's temporary
    // folder) as <type>/<stamp(t)><ext> or at the next free millisecond; returns the stored
    // name. The source is gone afterwards when the store could move it, else it stays for its
    // owner to remove. Throws FileError, leaving nothing stored and the source in place.
    virtual std::string moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                               Clock::time_point t) = 0;

    // Removes a stored file; false when it was missing already. Throws FileError when it is
    // there and cannot be removed, or the store cannot be reached.
    virtual bool remove(const std::string& type, const std::string& resName) = 0;

    // The stored file's size, time and validator; nothing when there is none under the key.
    // Throws FileError when something stands there that is not a stored file, or the store
    // cannot be reached.
    virtual std::optional<StoredInfo> stat(const std::string& type, const std::string& resName) = 0;

    // Calls visit once for every stored file (every key of a category); the order is the
    // store's. Unfinished writes are not listed. Throws FileError when the store cannot be read.
    virtual void list(const std::function<void(const StoredEntry&)>& visit) = 0;

    // Removes what unfinished writes left behind untouched since before the time (a killed
    // process's temporary files or multipart uploads); returns how many went. Writes in
    // progress elsewhere are newer than any sensible time given here.
    virtual int sweepUnfinished(Clock::time_point startedBefore) = 0;

    // Reading for a download. A store on the local disk names the file's path, so that it is
    // sent with sendfile and ranges as any static file; a store elsewhere answers nothing here
    // and is read through open().
    virtual std::optional<std::filesystem::path> localPath(const std::string& type,
                                                           const std::string& resName) const = 0;

    // The bytes of a stored file, pulled by the sender as it can pass them on.
    class Reader {
    public:
        virtual ~Reader() = default;
        // Fills up to size bytes; returns how many, 0 at the end of the range. Throws FileError.
        virtual std::size_t read(char* data, std::size_t size) = 0;
    };
    // A reader of length bytes from offset (to the end without a length). Throws FileError
    // when there is no such stored file or the range lies outside it.
    virtual std::unique_ptr<Reader> open(const std::string& type, const std::string& resName, std::uint64_t offset,
                                         std::optional<std::uint64_t> length) = 0;

    // The store as messages may name it: a folder, or an address with its secret masked.
    virtual std::string shownName() const = 0;

    // "files/" + type + "/" + resName, each part percent-encoded for use in a URL.
    static std::string url(const std::string& type, const std::string& resName);
};

// The checks every store makes of a key and of the extension part of a new stored name.
// A category is a plain name (no separator, not "." or ".."); a stored name too.
bool isStoredKeyPart(const std::string& s);
// The extension of a new stored name: any text without a path separator.
bool isStoredExtension(const std::string& ext);
// Throws FileError naming the key when type or resName is not a valid key part.
void checkKey(const std::string& type, const std::string& resName);

}  // namespace store
