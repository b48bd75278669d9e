#pragma once
// The rules that tie a row of tbFile to its stored file, in one place for every form: a file is
// stored before its row is written and taken away again when the row cannot be; a stored file
// goes only when no row uses it; every write of rows tells the access cache (FileAccess) to
// read that file's rows anew. The forms call this and know neither the store nor the cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/files.hpp"
#include "store/tables.hpp"

class FileAccess;

class FileRules {
public:
    FileRules(store::Database& db, store::FileStore& files, FileAccess& access);

    // The category (FType) of a client file name, from its lower-cased extension.
    static std::string categoryOf(const std::string& fileName);

    // The new stored file an upload of that client name is written into as it arrives: of its
    // category, with as much of its extension as a stored name takes. Throws store::FileError.
    // With streamedSize, the bytes come in one go and are that many.
    static std::unique_ptr<store::FileStore::Writer> writerFor(store::FileStore& files, const std::string& clientName,
                                                               std::optional<std::uint64_t> streamedSize = std::nullopt);

    // A received upload: its bytes in a writer of writerFor, not committed yet.
    struct Upload {
        std::shared_ptr<store::FileStore::Writer> writer;
        std::uint64_t size = 0;
        std::string fileName;  // the client's name, well-formed UTF-8: the title
        std::string type;      // its category
        store::Clock::time_point completedAt;  // names the stored file
    };
    // The upload as the rules take it: bytes of the client's name that are not well-formed
    // UTF-8 become U+FFFD, so that both engines store and compare the same title.
    static Upload received(std::shared_ptr<store::FileStore::Writer> writer, const std::string& clientName);

    // The owner's rows of the same title and size: a new upload of them asks to replace them.
    std::vector<store::FileRow> duplicatesOf(const Upload& upload, const std::string& owner);

    // Commits the upload's stored file and adds the owner's row for it; returns the row. Throws
    // store::FileError when the store refused the file (nothing stored, no row); a database
    // error comes out as it is, after the stored file was taken away again.
    store::FileRow add(const Upload& upload, const std::string& owner);

    struct Replaced {
        enum class Outcome {
            Replaced,    // the rows point at the new file
            Added,       // every row asked about was deleted meanwhile: a new row was added
            Superseded,  // another session replaced them meanwhile: the new file was dropped
        } outcome = Outcome::Replaced;
        store::FileRow row;  // the added row
    };
    // Commits the upload's stored file and points the rows found at it where they still name the stored
    // file they had, then removes the old stored files no row uses any more. Throws as add()
    // does; a failing update leaves the old files and rows as they were.
    Replaced replace(const Upload& upload, const std::vector<store::FileRow>& found, const std::string& owner);

    // Deletes the row, read again inside the delete's transaction, and once that has committed
    // its stored file unless another row uses that too; a stored file that cannot be removed
    // then is logged and left for the sweep of strays. Returns false when the row was gone
    // already. Throws store::FileError before anything changed when the stored file cannot be
    // reached, and a database error when the row cannot go (the file stays either way).
    bool remove(const store::FileRow& row);

    // Writes the row's FIsShare; throws store::DatabaseError when the row is gone.
    void setShare(const store::FileRow& row, bool share);

    // A video link of the owner: a row without a stored file. Returns the row.
    store::FileRow addLink(const std::string& title, const std::string& playUrl, const std::string& owner);
    // Renames and re-points the owner's link; returns the rows changed (0 for another's row).
    int updateLink(std::int64_t id, const std::string& owner, const std::string& title, const std::string& playUrl);

private:
    // Commits the upload's stored file; returns its stored name.
    static std::string storeReceived(const Upload& upload);
    // The row for a file stored under that name, written.
    store::FileRow insertUploaded(const Upload& upload, const std::string& type, const std::string& stored,
                                  const std::string& owner);
    // Removes a stored file no row uses; a failure only leaves it for the sweep, and is logged.
    void dropStored(const std::string& type, const std::string& resName) noexcept;

    store::Database& db_;
    store::FileStore& files_;
    FileAccess& access_;
};
