#pragma once
// The tables and every statement the application runs on them, values always bound; the same
// statements run on SQLite and PostgreSQL.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace store {

struct UserRow {
    std::string user;      // FUser
    std::string password;  // FPSW: an Argon2id verifier, or an old password kept in the clear
};

struct FileRow {
    std::int64_t id = 0;        // FID
    std::string titleName;      // FTitleName
    std::string resName;        // FResName, empty for a video link
    std::string playUrl;        // FPlayURL, empty for an uploaded file
    std::string size;           // FSize, decimal byte count, empty for a video link
    std::string date;           // FDate, "yyyy-MM-dd hh:mm:ss"
    std::string type;           // FType: doc, pic, music, video, other
    bool isShare = false;       // FIsShare, a missing value reads as false
    std::string owner;          // FOwner
};

enum class Scope { Public, Own };

// tbUser
std::vector<UserRow> findUsers(Database& db, const std::string& user);
// Returns the number of rows added (1), or throws DatabaseError: of kind Duplicate for a name
// taken meanwhile (the unique index refuses it, on whichever server it was taken).
int insertUser(Database& db, const std::string& user, const std::string& verifier);
void updatePassword(Database& db, const std::string& user, const std::string& oldValue,
                    const std::string& verifier);

// tbFile
std::vector<FileRow> listFiles(Database& db, const std::string& type, Scope scope, const std::string& user);
std::vector<FileRow> findDuplicates(Database& db, const std::string& title, const std::string& size,
                                    const std::string& owner);
// The rows whose stored file is files/<type>/<resName>.
std::vector<FileRow> findStoredFile(Database& db, const std::string& type, const std::string& resName);
// Inserts every column but FID (FIsShare left NULL when false); returns the new FID.
std::int64_t insertFile(Database& db, const FileRow& row);
// Points each row at a new stored file where it still names the stored file it had when it
// was read (another session may have replaced or deleted it since), in one transaction: a
// failure changes none. Returns the rows changed.
int updateReplacedFiles(Database& db, const std::vector<FileRow>& rows, const std::string& size,
                        const std::string& date, const std::string& resName, const std::string& type);
// How many of the rows with these FIDs there are.
int countFiles(Database& db, const std::vector<std::int64_t>& ids);
// Writes the row's FIsShare; throws DatabaseError when no row has that FID any more.
void setShare(Database& db, std::int64_t id, bool isShare);
// Returns the number of rows removed.
int deleteFile(Database& db, std::int64_t id);
// A row as its delete found it.
struct DeletedFile {
    FileRow row;          // read inside the delete's transaction
    bool storedFileUsed;  // another row still names its stored file
};
// Deletes the row with that FID in one transaction that reads it first (locked), so that what
// it names is the stored file it has now. Nothing when there was no such row.
std::optional<DeletedFile> deleteFileRow(Database& db, std::int64_t id);
// Every (FType, FResName) a row names, video links (no stored file) left out.
std::vector<std::pair<std::string, std::string>> storedKeys(Database& db);
// Renames and re-points a row of that owner; returns the rows changed (0 for another owner's row).
int updateLink(Database& db, std::int64_t id, const std::string& owner, const std::string& title,
               const std::string& playUrl);

// What the server remembers of each client address, shared by every server of the database:
// tbSignInFail holds its failed sign-ins (each with a tag of the account it was against),
// tbRegAddr its registrations. A row: FAddr, the entries' count, FLast (the latest time that
// counts for the row, which the sweep goes by) and the entries, oldest first. Times are
// milliseconds since the epoch.
enum class AddressLog { SignInFailures, Registrations };
struct AddressEntry {
    std::int64_t at = 0;
    std::string tag;  // letters and digits only; empty when the log keeps none
    bool operator==(const AddressEntry&) const = default;
};
struct AddressRow {
    bool added = false;  // the address had no row: an empty one was made
    std::int64_t last = 0;
    std::vector<AddressEntry> entries;
};
// The address's row without a lock (nothing is made for an address never seen).
AddressRow readAddressRow(Database& db, AddressLog log, const std::string& address);
// The address's row, locked until the transaction ends; an empty one is made first for an
// address never seen, so that there is a row to lock.
AddressRow lockAddressRow(Transaction& tr, Database& db, AddressLog log, const std::string& address, std::int64_t now);
// Writes a locked row; a row left without entries is removed.
void saveAddressRow(Database& db, AddressLog log, const std::string& address, const AddressRow& row);
// Removes the rows whose FLast is at or before the time; returns how many.
int pruneAddressRows(Database& db, AddressLog log, std::int64_t lastBefore);
// Keeps at most `keep` rows: those whose FLast is oldest go first, never `spare`'s.
int evictAddressRows(Database& db, AddressLog log, std::size_t keep, const std::string& spare);
std::size_t countAddressRows(Database& db, AddressLog log);

}  // namespace store
