#include "store/tables.hpp"

#include <soci/soci.h>


namespace store {

namespace {

constexpr const char* kFileColumns =
    "SELECT FID, FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner FROM tbFile ";

// One fetch target for the tbFile columns; a NULL column reads as empty text or false.
struct FileReader {
    long long id = 0;
    std::string text[7];  // title, resName, playUrl, size, date, type, owner
    int isShare = 0;
    soci::indicator ind[9] = {};

    template <class Prepared>
    void bindInto(Prepared& p) {
        p, soci::into(id, ind[0]), soci::into(text[0], ind[1]), soci::into(text[1], ind[2]),
            soci::into(text[2], ind[3]), soci::into(text[3], ind[4]), soci::into(text[4], ind[5]),
            soci::into(text[5], ind[6]), soci::into(isShare, ind[7]), soci::into(text[6], ind[8]);
    }

    FileRow row() const {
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
    auto result = f();
    tr.commit();
    return result;
}

}  // namespace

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
        st.execute(true);
        return affected(st);
    });
}

void updatePassword(Database& db, const std::string& user, const std::string& oldValue,
                    const std::string& verifier) {
    db.run([&](soci::session& sql) {
        sql << "UPDATE tbUser SET FPSW = :psw WHERE FUser = :user AND FPSW = :old", soci::use(verifier, "psw"),
            soci::use(user, "user"), soci::use(oldValue, "old");
    });
}

std::vector<FileRow> listFiles(Database& db, const std::string& type, Scope scope, const std::string& user) {
    return db.run([&](soci::session& sql) {
        FileReader reader;
        // FID breaks ties within one second: the newest insert first. Both orders come straight
        // from the (FType, FIsShare|FOwner, FDate) indexes, whose entries end with the rowid FID.
        if (scope == Scope::Public) {
            auto p = (sql.prepare << kFileColumns
                                  << "WHERE FType = :type AND FIsShare = 1 ORDER BY FDate DESC, FID DESC",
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
        int isShare = 1;
        soci::indicator iShare = row.isShare ? soci::i_ok : soci::i_null;
        sql << "INSERT INTO tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner) "
               "VALUES (:title, :res, :url, :size, :date, :type, :share, :owner)",
            soci::use(row.titleName, "title"), soci::use(row.resName, "res"), soci::use(row.playUrl, "url"),
            soci::use(row.size, "size"), soci::use(row.date, "date"), soci::use(row.type, "type"),
            soci::use(isShare, iShare, "share"), soci::use(row.owner, "owner");
        long long id = 0;
        if (!sql.get_last_insert_id("tbFile", id)) throw DatabaseError("the new row's FID is unknown");
        return static_cast<std::int64_t>(id);
    });
}

int updateReplacedFiles(Database& db, const std::vector<std::int64_t>& ids, const std::string& size,
                        const std::string& date, const std::string& resName, const std::string& type) {
    return inTransaction(db, [&] {
        int changed = 0;
        for (const std::int64_t id : ids) {
            const long long fid = id;
            changed += db.run([&](soci::session& sql) {
                soci::statement st =
                    (sql.prepare << "UPDATE tbFile SET FSize = :size, FDate = :date, FResName = :res, "
                                    "FType = :type WHERE FID = :id",
                     soci::use(size, "size"), soci::use(date, "date"), soci::use(resName, "res"),
                     soci::use(type, "type"), soci::use(fid, "id"));
                st.execute(true);
                return affected(st);
            });
        }
        return changed;
    });
}

void setShare(Database& db, std::int64_t id, bool isShare) {
    const int changed = db.run([&](soci::session& sql) {
        const long long fid = id;
        const int value = isShare ? 1 : 0;
        soci::statement st = (sql.prepare << "UPDATE tbFile SET FIsShare = :share WHERE FID = :id",
                              soci::use(value, "share"), soci::use(fid, "id"));
        st.execute(true);
        return affected(st);
    });
    if (changed == 0) throw DatabaseError("the file is no longer in the database");
}

int deleteFile(Database& db, std::int64_t id) {
    return db.run([&](soci::session& sql) {
        const long long fid = id;
        soci::statement st = (sql.prepare << "DELETE FROM tbFile WHERE FID = :id", soci::use(fid, "id"));
        st.execute(true);
        return affected(st);
    });
}

int deleteFileWith(Database& db, std::int64_t id, const std::function<void()>& removeStored) {
    return inTransaction(db, [&] {
        const int removed = deleteFile(db, id);
        removeStored();
        return removed;
    });
}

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

}  // namespace store
