#pragma once
// The rules that tie a row of tbFile to its stored file, in one place for every form: a file is
// stored before its row is written and taken away again when the row cannot be; a stored file
// goes only when no row uses it; every write of rows tells the access cache (FileAccess) to
// read that file's rows anew. The forms call this and know neither the store nor the cache.
#include <cstdint>
#include <filesystem>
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

    // A received upload.
    struct Upload {
        std::filesystem::path path;  // the file received whole into the session's folder
        std::uint64_t size = 0;
        std::string fileName;              // the client's name: the title
        store::Clock::time_point completedAt;  // names the stored file
    };

    // The owner's rows of the same title and size: a new upload of them asks to replace them.
    std::vector<store::FileRow> duplicatesOf(const Upload& upload, const std::string& owner);

    // Stores the upload and adds the owner's row for it; returns the row. Throws
    // store::FileError when the store refused the file (nothing stored, no row); a database
    // error comes out as it is, after the stored file was taken away again.
    store::FileRow add(const Upload& upload, const std::string& owner);

    struct Replaced {
        // None of the rows was left to point at the new file: it was added as a new row.
        bool added = false;
        store::FileRow row;  // the added row
    };
    // Stores the upload and points the rows found at it, then removes the old stored files no
    // row uses any more. Throws as add() does; a failing update leaves the old files and rows
    // as they were.
    Replaced replace(const Upload& upload, const std::vector<store::FileRow>& found, const std::string& owner);

    // Deletes the row together with its stored file unless another row uses that too (both or
    // neither). Returns false when the row was gone already. Throws store::FileError when the
    // stored file cannot be removed (the row stays), a database error when the row cannot go
    // (the file stays).
    bool remove(const store::FileRow& row);

    // Writes the row's FIsShare; throws store::DatabaseError when the row is gone.
    void setShare(const store::FileRow& row, bool share);

    // A video link of the owner: a row without a stored file. Returns the row.
    store::FileRow addLink(const std::string& title, const std::string& playUrl, const std::string& owner);
    // Renames and re-points the owner's link; returns the rows changed (0 for another's row).
    int updateLink(std::int64_t id, const std::string& owner, const std::string& title, const std::string& playUrl);

private:
    // The row for a file stored under that name, written.
    store::FileRow insertUploaded(const Upload& upload, const std::string& type, const std::string& stored,
                                  const std::string& owner);
    // Removes a stored file no row uses; a failure only leaves it behind, and is logged.
    void dropStored(const std::string& type, const std::string& resName) noexcept;
    // The row's stored file, unless another row points at it too.
    void removeStoredOf(const store::FileRow& row);

    store::Database& db_;
    store::FileStore& files_;
    FileAccess& access_;
};
