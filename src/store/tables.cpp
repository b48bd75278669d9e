/*
 * Holds the SQL for users, files and the per-address logs, each statement run through
 * Database::run on the session it hands to a lambda. Values are bound as named parameters; table
 * names, column names and lock clauses are spliced in from code, since they cannot be bound. File
 * queries share one column list, which FileReader binds and fetchFiles turns into rows. Changes
 * that need several statements hold a Transaction, and leaving before commit undoes them. For an
 * address log, lockAddressRow creates and locks the row first, and saveAddressRow then writes it
 * back or removes it.
 */
#include "store/tables.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <charconv>

namespace store {

namespace {

// The order here must match FileReader::bindInto, which binds by position. The trailing space lets
// callers append their WHERE clause directly.
constexpr const char* kFileColumns =
    "SELECT FID, FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner FROM tbFile ";

// One fetch target for the tbFile columns; a NULL column reads as empty text or false.
struct FileReader {
    // SOCI writes into these members through references, so the reader must stay in place and
    // alive until the last fetch.
    long long id = 0;
    std::string text[7];  // title, resName, playUrl, size, date, type, owner
    int isShare = 0;
    soci::indicator ind[9] = {};

    // Each column gets its own indicator, because SOCI throws when it fetches a NULL into a target
    // that has none.
    template <class Prepared>
    void bindInto(Prepared& p) {
        p, soci::into(id, ind[0]), soci::into(text[0], ind[1]), soci::into(text[1], ind[2]),
            soci::into(text[2], ind[3]), soci::into(text[3], ind[4]), soci::into(text[4], ind[5]),
            soci::into(text[5], ind[6]), soci::into(isShare, ind[7]), soci::into(text[6], ind[8]);
    }

    FileRow row() const {
        // Here i is the slot in text and k the column's position in the SELECT. They differ by one
        // because FID comes first, and by two for the owner, as FIsShare sits before it: text[6]
        // goes with ind[8].
        auto str = [&](int i, int k) { return ind[k] == soci::i_ok ? text[i] : std::string(); };
        FileRow r;
        r.id = ind[0] == soci::i_ok ? id : 0;
        r.titleName = str(0, 1);
        r.resName = str(1, 2);
        r.playUrl = str(2, 3);
        r.size = str(3, 4);
        r.date = str(4, 5);
        r.type = str(5, 6);
        r.isShare = ind[7] == soci::i_ok && isShare != 0;
        r.owner = str(6, 8);
        return r;
    }
};

template <class Prepared>
std::vector<FileRow> fetchFiles(Prepared&& prepared, FileReader& reader) {
    // The query must already carry its into targets, so callers run bindInto on the same reader
    // first. Executing without data exchange leaves even the first row to the fetch loop, and
    // row() copies each one before the next fetch overwrites the reader.
    soci::statement st = prepared;
    st.execute();
    std::vector<FileRow> rows;
    while (st.fetch()) rows.push_back(reader.row());
    return rows;
}

int affected(soci::statement& st) { return static_cast<int>(st.get_affected_rows()); }

// Runs f in a transaction on the session's connection: committed when f returns, rolled back
// when anything throws.
template <class F>
auto inTransaction(Database& db, F&& f) -> decltype(f()) {
    Transaction tr(db);
    // The result is kept until the commit has succeeded, so a failed commit throws instead of
    // returning a count. It also means f must return a value.
    auto result = f();
    tr.commit();
    return result;
}

}  // namespace

// Returns an empty vector for an unknown name. A NULL name or password column reads as empty text,
// as it does for files.
std::vector<UserRow> findUsers(Database& db, const std::string& user) {
    return db.run([&](soci::session& sql) {
        std::string name, psw;
        soci::indicator iName = soci::i_ok, iPsw = soci::i_ok;
        soci::statement st = (sql.prepare << "SELECT FUser, FPSW FROM tbUser WHERE FUser = :user",
                              soci::into(name, iName), soci::into(psw, iPsw), soci::use(user, "user"));
        st.execute();
        std::vector<UserRow> rows;
        while (st.fetch()) {
            rows.push_back({iName == soci::i_ok ? name : std::string(), iPsw == soci::i_ok ? psw : std::string()});
        }
        return rows;
    });
}

int insertUser(Database& db, const std::string& user, const std::string& verifier) {
    return db.run([&](soci::session& sql) {
        soci::statement st = (sql.prepare << "INSERT INTO tbUser (FUser, FPSW) VALUES (:user, :psw)",
                              soci::use(user, "user"), soci::use(verifier, "psw"));
        // No fetch loop follows a statement that returns no rows, so execute(true) runs it
        // together with its data exchange. The affected count is valid only after this.
        st.execute(true);
        return affected(st);
    });
}

void updatePassword(Database& db, const std::string& user, const std::string& oldValue,
                    const std::string& verifier) {
    db.run([&](soci::session& sql) {
        // The old value in the condition makes this a compare-and-set: if the password was changed
        // in the meantime, no row matches and the newer value stays. That case is not reported to
        // the caller.
        sql << "UPDATE tbUser SET FPSW = :psw WHERE FUser = :user AND FPSW = :old", soci::use(verifier, "psw"),
            soci::use(user, "user"), soci::use(oldValue, "old");
    });
}

// For Scope::Public the user argument is ignored and rows of any owner are returned; otherwise the
// owner's rows come back whether shared or not.
std::vector<FileRow> listFiles(Database& db, const std::string& type, Scope scope, const std::string& user) {
    return db.run([&](soci::session& sql) {
        FileReader reader;
        // FID breaks ties within one second: the newest insert first. Both orders come straight
        // from the (FType, FIsShare|FOwner, FDate, FID) indexes (in SQLite the rowid FID ends
        // every entry of its own accord).
        if (scope == Scope::Public) {
            // FIsShare = TRUE also leaves out NULL, which is how insertFile stores a file that is
            // not shared.
            auto p = (sql.prepare << kFileColumns
                                  << "WHERE FType = :type AND FIsShare = TRUE ORDER BY FDate DESC, FID DESC",
                      soci::use(type, "type"));
            reader.bindInto(p);
            return fetchFiles(p, reader);
        }
        auto p = (sql.prepare << kFileColumns
                              << "WHERE FType = :type AND FOwner = :owner ORDER BY FDate DESC, FID DESC",
                  soci::use(type, "type"), soci::use(user, "owner"));
        reader.bindInto(p);
        return fetchFiles(p, reader);
    });
}

// Title, size and owner must all match exactly; the type is not compared. The lowest FID comes
// first.
std::vector<FileRow> findDuplicates(Database& db, const std::string& title, const std::string& size,
                                    const std::string& owner) {
    return db.run([&](soci::session& sql) {
        FileReader reader;
        auto p = (sql.prepare << kFileColumns
                              << "WHERE FTitleName = :title AND FSize = :size AND FOwner = :owner ORDER BY FID",
                  soci::use(title, "title"), soci::use(size, "size"), soci::use(owner, "owner"));
        reader.bindInto(p);
        return fetchFiles(p, reader);
    });
}

// Several rows may point at one stored file, so this returns all of them. deleteFileRow relies on
// that to see whether the file is still in use.
std::vector<FileRow> findStoredFile(Database& db, const std::string& type, const std::string& resName) {
    return db.run([&](soci::session& sql) {
        FileReader reader;
        auto p = (sql.prepare << kFileColumns << "WHERE FType = :type AND FResName = :res ORDER BY FID",
                  soci::use(type, "type"), soci::use(resName, "res"));
        reader.bindInto(p);
        return fetchFiles(p, reader);
    });
}

std::int64_t insertFile(Database& db, const FileRow& row) {
    return db.run([&](soci::session& sql) {
        // A bound 1 reads as true in an SQLite integer and a PostgreSQL boolean alike.
        int isShare = 1;
        // With i_null SOCI ignores the bound 1 and stores NULL, so a file that is not shared has
        // no value in FIsShare. FileReader::row turns that back into false.
        soci::indicator iShare = row.isShare ? soci::i_ok : soci::i_null;
        long long id = 0;
        soci::indicator iId = soci::i_null;
        sql << "INSERT INTO tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner) "
               "VALUES (:title, :res, :url, :size, :date, :type, :share, :owner) RETURNING FID",
            soci::use(row.titleName, "title"), soci::use(row.resName, "res"), soci::use(row.playUrl, "url"),
            soci::use(row.size, "size"), soci::use(row.date, "date"), soci::use(row.type, "type"),
            soci::use(isShare, iShare, "share"), soci::use(row.owner, "owner"), soci::into(id, iId);
        // The indicator starts as null, so an insert that hands back no FID ends here and not with
        // a made-up id of 0.
        if (iId != soci::i_ok) throw DatabaseError("the new row's FID is unknown");
        return static_cast<std::int64_t>(id);
    });
}

// Points the given rows at a new stored file, all in one transaction. A row is changed only if it
// still has the stored name and type the caller read, so the result can be less than rows.size():
// with three rows, one of them altered or deleted since, it is 2.
int updateReplacedFiles(Database& db, const std::vector<FileRow>& rows, const std::string& size,
                        const std::string& date, const std::string& resName, const std::string& type) {
    return inTransaction(db, [&] {
        int changed = 0;
        for (const FileRow& row : rows) {
            // soci::use keeps a reference, so the id needs a named variable that lives until the
            // statement has run. It is a long long because std::int64_t may be a different type,
            // such as long.
            const long long fid = row.id;
            changed += db.run([&](soci::session& sql) {
                soci::statement st =
                    (sql.prepare << "UPDATE tbFile SET FSize = :size, FDate = :date, FResName = :res, "
                                    "FType = :type WHERE FID = :id AND FResName = :old AND FType = :oldType",
                     soci::use(size, "size"), soci::use(date, "date"), soci::use(resName, "res"),
                     soci::use(type, "type"), soci::use(fid, "id"), soci::use(row.resName, "old"),
                     soci::use(row.type, "oldType"));
                st.execute(true);
                return affected(st);
            });
        }
        return changed;
    });
}

// Runs one query per id and adds the results, so a repeated id counts each time: {4, 4, 9} with
// only row 4 present gives 2. Compare the result with ids.size() only under that rule; an empty
// list gives 0.
int countFiles(Database& db, const std::vector<std::int64_t>& ids) {
    int found = 0;
    for (const std::int64_t id : ids) {
        const long long fid = id;
        found += db.run([&](soci::session& sql) {
            long long n = 0;
            sql << "SELECT COUNT(*) FROM tbFile WHERE FID = :id", soci::use(fid, "id"), soci::into(n);
            return static_cast<int>(n);
        });
    }
    return found;
}

void setShare(Database& db, std::int64_t id, bool isShare) {
    const int changed = db.run([&](soci::session& sql) {
        const long long fid = id;
        // Clearing the share writes 0, where insertFile writes NULL; both read back as not shared.
        const int value = isShare ? 1 : 0;
        soci::statement st = (sql.prepare << "UPDATE tbFile SET FIsShare = :share WHERE FID = :id",
                              soci::use(value, "share"), soci::use(fid, "id"));
        st.execute(true);
        return affected(st);
    });
    // Both databases count a matched row even when it already had this value, so 0 means that no
    // row has the id.
    if (changed == 0) throw DatabaseError("the file is no longer in the database");
}

// Returns 1 when the row was there and 0 when it was already gone. It opens no transaction of its
// own, so deleteFileRow can call it inside one.
int deleteFile(Database& db, std::int64_t id) {
    return db.run([&](soci::session& sql) {
        const long long fid = id;
        soci::statement st = (sql.prepare << "DELETE FROM tbFile WHERE FID = :id", soci::use(fid, "id"));
        st.execute(true);
        return affected(st);
    });
}

// Deletes a row and reports what it held, and whether another row still refers to the same stored
// file. The read, the delete and the check share one transaction, so the answer fits the state
// that gets committed.
std::optional<DeletedFile> deleteFileRow(Database& db, std::int64_t id) {
    Transaction tr(db);
    const long long fid = id;
    std::vector<FileRow> rows = db.run([&](soci::session& sql) {
        FileReader reader;
        // The lock clause must come last in the SELECT. It holds the row between this read and the
        // delete on engines that lock rows; SQLite's clause is empty because BEGIN IMMEDIATE
        // already keeps other writers out.
        auto p = (sql.prepare << kFileColumns << "WHERE FID = :id" << tr.lockRows(), soci::use(fid, "id"));
        reader.bindInto(p);
        return fetchFiles(p, reader);
    });
    // Returning here leaves the transaction uncommitted, which is harmless as nothing was changed.
    if (rows.empty()) return std::nullopt;
    DeletedFile deleted{rows.front(), false};
    deleteFile(db, id);
    // The check must follow the delete, or the row would find itself. If rows 5 and 8 share a type
    // and stored name, deleting 5 still finds 8 and sets the flag; deleting 8 afterwards finds
    // none. A row without a stored name skips the check and keeps false.
    if (!deleted.row.resName.empty())
        deleted.storedFileUsed = !findStoredFile(db, deleted.row.type, deleted.row.resName).empty();
    tr.commit();
    return deleted;
}

// Gives one pair per row, so a file used by two rows appears twice. The comparison with '' drops
// NULL names as well as empty ones, and rows with a NULL type are skipped in the loop.
std::vector<std::pair<std::string, std::string>> storedKeys(Database& db) {
    return db.run([&](soci::session& sql) {
        std::string type, resName;
        soci::indicator iType = soci::i_ok, iRes = soci::i_ok;
        soci::statement st = (sql.prepare << "SELECT FType, FResName FROM tbFile WHERE FResName <> ''",
                              soci::into(type, iType), soci::into(resName, iRes));
        st.execute();
        std::vector<std::pair<std::string, std::string>> keys;
        while (st.fetch())
            if (iType == soci::i_ok && iRes == soci::i_ok) keys.emplace_back(type, resName);
        return keys;
    });
}

// The owner is part of the condition, so a user cannot change another's row. The result is 0 both
// for an unknown id and for a row with a different owner.
int updateLink(Database& db, std::int64_t id, const std::string& owner, const std::string& title,
               const std::string& playUrl) {
    return db.run([&](soci::session& sql) {
        const long long fid = id;
        soci::statement st = (sql.prepare << "UPDATE tbFile SET FTitleName = :title, FPlayURL = :url "
                                                  "WHERE FID = :id AND FOwner = :owner",
                              soci::use(title, "title"), soci::use(playUrl, "url"), soci::use(fid, "id"),
                              soci::use(owner, "owner"));
        st.execute(true);
        return affected(st);
    });
}

namespace {
// The table and its two columns of an address log; the names are ours, never a caller's text.
struct LogTable {
    // These strings go into the statement text as they are, so they must remain literals from
    // tableOf.
    const char* table;
    const char* last;
    const char* entries;
};
// Any value other than SignInFailures selects the registration table, so a new AddressLog value
// needs its own branch here.
LogTable tableOf(AddressLog log) {
    if (log == AddressLog::SignInFailures) return {"tbSignInFail", "FLastFail", "FFails"};
    return {"tbRegAddr", "FLast", "FTimes"};
}

// "at" or "at:tag", separated by spaces.
std::vector<AddressEntry> parseEntries(const std::string& text) {
    std::vector<AddressEntry> out;
    for (std::size_t pos = 0; pos < text.size();) {
        // Both positions are clamped: end to the text's length for the last entry, colon to end
        // when this entry has no tag. In "100 200:x" the first entry sees the colon at 7, but min
        // brings it back to 3, so 100 gets no tag.
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        const std::size_t colon = std::min(text.find(':', pos), end);
        long long t = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + colon, t);
        // The number must fill the whole stretch before the colon or space. An empty stretch, as a
        // doubled space would leave, also throws, so a damaged row is not read as a shorter
        // history.
        if (ec != std::errc() || ptr != text.data() + colon) throw DatabaseError("a row of client addresses is damaged");
        out.push_back({t, colon < end ? text.substr(colon + 1, end - colon - 1) : std::string()});
        pos = end + 1;
    }
    return out;
}

// The inverse of parseEntries: {100, "ab"} and {200, ""} become "100:ab 200". A tag must not
// contain a space, which would split the entry; a colon inside it survives, since parsing splits
// at the first one.
std::string formatEntries(const std::vector<AddressEntry>& entries) {
    std::string text;
    for (const AddressEntry& e : entries) {
        if (!text.empty()) text += ' ';
        text += std::to_string(e.at);
        if (!e.tag.empty()) text += ':' + e.tag;
    }
    return text;
}

AddressRow selectAddressRow(soci::session& sql, AddressLog log, const std::string& address, const char* lock) {
    const LogTable t = tableOf(log);
    AddressRow row;
    std::string entries;
    long long last = 0;
    // It starts as null, so without a matching row the default AddressRow is returned. FCount is
    // not read, as the number of entries gives the same count.
    soci::indicator found = soci::i_null;
    sql << "SELECT " << t.last << ", " << t.entries << " FROM " << t.table << " WHERE FAddr = :addr" << lock,
        soci::use(address, "addr"), soci::into(last, found), soci::into(entries);
    if (found == soci::i_ok && sql.got_data()) {
        row.last = last;
        row.entries = parseEntries(entries);
    }
    return row;
}
}  // namespace

// Takes no lock, so the row may change right after the read. Use lockAddressRow when the result
// will be written back.
AddressRow readAddressRow(Database& db, AddressLog log, const std::string& address) {
    return db.run([&](soci::session& sql) { return selectAddressRow(sql, log, address, ""); });
}

// Must run inside the open transaction tr. The insert comes first because a row that does not
// exist cannot be locked; two sessions new to the same address then meet on one row instead of
// both finding nothing.
AddressRow lockAddressRow(Transaction& tr, Database& db, AddressLog log, const std::string& address, std::int64_t now) {
    return db.run([&](soci::session& sql) {
        const LogTable t = tableOf(log);
        const long long at = now;
        soci::statement make = (sql.prepare << "INSERT INTO " << t.table << " (FAddr, FCount, " << t.last << ", "
                                            << t.entries << ") VALUES (:addr, 0, :now, '') ON CONFLICT (FAddr) DO NOTHING",
                                soci::use(address, "addr"), soci::use(at, "now"));
        make.execute(true);
        AddressRow row = selectAddressRow(sql, log, address, tr.lockRows());
        // The insert affects one row when it created the address and none when ON CONFLICT skipped
        // it, leaving the existing entries untouched.
        row.added = make.get_affected_rows() == 1;
        return row;
    });
}

void saveAddressRow(Database& db, AddressLog log, const std::string& address, const AddressRow& row) {
    const LogTable t = tableOf(log);
    db.run([&](soci::session& sql) {
        // An address with no entries left has its row removed, so the table holds no empty
        // histories after a save.
        if (row.entries.empty()) {
            sql << "DELETE FROM " << t.table << " WHERE FAddr = :addr", soci::use(address, "addr");
            return;
        }
        const std::string entries = formatEntries(row.entries);
        const long long last = row.last;
        // The count is derived from the entries at each save, which keeps FCount in step with the
        // text column. This is a plain UPDATE: without an existing row, such as the one
        // lockAddressRow makes, nothing is stored.
        const int count = static_cast<int>(row.entries.size());
        sql << "UPDATE " << t.table << " SET FCount = :count, " << t.last << " = :last, " << t.entries
            << " = :entries WHERE FAddr = :addr",
            soci::use(count, "count"), soci::use(last, "last"), soci::use(entries, "entries"), soci::use(address, "addr");
    });
}

// The bound is inclusive: with lastBefore 1000, a row last touched at 1000 goes and one at 1001
// stays.
int pruneAddressRows(Database& db, AddressLog log, std::int64_t lastBefore) {
    const LogTable t = tableOf(log);
    return db.run([&](soci::session& sql) {
        const long long before = lastBefore;
        soci::statement st = (sql.prepare << "DELETE FROM " << t.table << " WHERE " << t.last << " <= :before",
                              soci::use(before, "before"));
        st.execute(true);
        return affected(st);
    });
}

// Trims the table to keep rows by dropping those with the oldest last time, ties broken by
// address. The spare address is never chosen, so the caller's own row survives even when it is the
// oldest.
int evictAddressRows(Database& db, AddressLog log, std::size_t keep, const std::string& spare) {
    const LogTable t = tableOf(log);
    return db.run([&](soci::session& sql) {
        long long rows = 0;
        sql << "SELECT COUNT(*) FROM " << t.table, soci::into(rows);
        if (rows <= static_cast<long long>(keep)) return 0;
        // With 12 rows and keep 10, extra is 2 and the two oldest rows other than spare go. The
        // early return above ensures that LIMIT gets a positive number.
        const long long extra = rows - static_cast<long long>(keep);
        soci::statement st = (sql.prepare << "DELETE FROM " << t.table << " WHERE FAddr IN (SELECT FAddr FROM "
                                          << t.table << " WHERE FAddr <> :spare ORDER BY " << t.last
                                          << ", FAddr LIMIT :extra)",
                              soci::use(spare, "spare"), soci::use(extra, "extra"));
        st.execute(true);
        return affected(st);
    });
}

// Counts rows, one per address, and not the entries inside them.
std::size_t countAddressRows(Database& db, AddressLog log) {
    const LogTable t = tableOf(log);
    return db.run([&](soci::session& sql) {
        long long rows = 0;
        sql << "SELECT COUNT(*) FROM " << t.table, soci::into(rows);
        return static_cast<std::size_t>(rows);
    });
}

}  // namespace store
