/*
 * Runs the store's table functions against a live database and reads the results back through the
 * same functions, dropping to raw SQL where a NULL, a FALSE or an empty column must be planted or
 * seen. The fixture opens a Database for each test, and add() puts in rows through insertFile,
 * whose returned ids later calls use to name single rows. Expectations are exact row counts and
 * orders, so a test relies on finding no rows but its own. Failures inside a transaction are
 * provoked with failOn, after which the tests check that nothing was changed.
 */
#include <soci/soci.h>

#include <string>
#include <vector>

#include "store/engines.hpp"
#include "store/tables.hpp"

namespace {

using namespace store;

class TablesTest : public store_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked about
        // here before a Database is opened. db_ then stays null, which is harmless: gtest does not
        // run the body of a skipped test, and reset() accepts null.
        if (IsSkipped()) return;
        db_ = std::make_unique<Database>(address());
    }
    void TearDown() override {
        // Reverse of SetUp: the Database goes before the base class tears down what it was opened
        // on.
        db_.reset();
        EngineTest::TearDown();
    }
    Database& db() { return *db_; }

    // Inserts one file row and returns its id. The stored name is derived from the title, so
    // "a.pdf" is stored as "a.pdf.bin", and the size is "10" throughout; tests that look rows up
    // by stored name or by size rely on both.
    std::int64_t add(const std::string& title, const std::string& date, const std::string& type,
                     const std::string& owner, bool share = false) {
        FileRow r;
        r.titleName = title;
        r.resName = title + ".bin";
        r.size = "10";
        r.date = date;
        r.type = type;
        r.owner = owner;
        r.isShare = share;
        return insertFile(db(), r);
    }
    static std::vector<std::string> titles(const std::vector<FileRow>& rows) {
        std::vector<std::string> t;
        for (const auto& r : rows) t.push_back(r.titleName);
        return t;
    }

    std::unique_ptr<Database> db_;
};

NETDISK_BOTH_ENGINES(TablesTest);

TEST_P(TablesTest, ListingByTypeAndScopeNewestFirst) {
    add("old-own", "2019-07-18 10:00:00", "doc", "alice");
    add("new-own", "2019-07-19 10:00:00", "doc", "alice");
    add("same-second-1", "2019-07-18 12:00:00", "doc", "alice", true);
    add("same-second-2", "2019-07-18 12:00:00", "doc", "alice", true);
    add("bob-shared", "2019-07-20 10:00:00", "doc", "bob", true);
    add("bob-private", "2019-07-21 10:00:00", "doc", "bob");
    add("other-type", "2019-07-22 10:00:00", "pic", "alice", true);
    // Inserted as shared and then set to FALSE, so the column holds a real FALSE where the other
    // unshared rows hold NULL. Both must stay out of the public list; with its date this row would
    // otherwise come first there.
    const std::int64_t nulled = add("written-false", "2019-07-23 10:00:00", "doc", "bob", true);
    db().lease().sql() << "UPDATE tbFile SET FIsShare = FALSE WHERE FID = :id", soci::use(static_cast<long long>(nulled));

    struct Case {
        Scope scope;
        std::string user;
        std::vector<std::string> expected;
    };
    // Own lists shared and unshared rows alike, while Public gives the same rows whether or not a
    // user is named. On equal dates the row inserted later comes first, hence same-second-2 before
    // same-second-1. The "pic" row is the newest of alice's and must appear nowhere.
    const std::vector<Case> cases = {
        {Scope::Own, "alice", {"new-own", "same-second-2", "same-second-1", "old-own"}},
        {Scope::Own, "bob", {"written-false", "bob-private", "bob-shared"}},
        {Scope::Own, "carol", {}},
        {Scope::Public, "", {"bob-shared", "same-second-2", "same-second-1"}},
        {Scope::Public, "alice", {"bob-shared", "same-second-2", "same-second-1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(listFiles(db(), "doc", c.scope, c.user)), c.expected)
            << "scope " << static_cast<int>(c.scope) << " user " << c.user;
    }
}

TEST_P(TablesTest, NullColumnsReadAsEmptyAndNotShared) {
    // Only three columns are named, so the others are left to the database; the reads below must
    // turn their NULLs into empty strings and false.
    db().lease().sql() << "INSERT INTO tbFile (FTitleName, FType, FOwner) VALUES ('link', 'video', 'alice')";
    const auto rows = listFiles(db(), "video", Scope::Own, "alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0].id, 0);
    EXPECT_EQ(rows[0].titleName, "link");
    EXPECT_EQ(rows[0].resName, "");
    EXPECT_EQ(rows[0].playUrl, "");
    EXPECT_EQ(rows[0].size, "");
    EXPECT_EQ(rows[0].date, "");
    EXPECT_FALSE(rows[0].isShare);
    EXPECT_TRUE(listFiles(db(), "video", Scope::Public, "").empty());

    // insertFile leaves FIsShare NULL for an unshared row
    add("plain", "2019-07-18 10:00:00", "doc", "alice");
    // SOCI throws when it fetches a NULL without an indicator, so the indicator is needed for the
    // NULL to be seen at all.
    soci::indicator ind = soci::i_ok;
    int v = 0;
    db().lease().sql() << "SELECT FIsShare FROM tbFile WHERE FTitleName = 'plain'", soci::into(v, ind);
    EXPECT_EQ(ind, soci::i_null);
}

TEST_P(TablesTest, EmptyCategoryGivesEmptyList) {
    // A shared row of another type, so that an empty result shows the type filter at work and not
    // merely an empty table.
    add("a", "2019-07-18 10:00:00", "doc", "alice", true);
    EXPECT_TRUE(listFiles(db(), "music", Scope::Public, "").empty());
    EXPECT_TRUE(listFiles(db(), "music", Scope::Own, "alice").empty());
}

TEST_P(TablesTest, HostileValuesRoundTrip) {
    // Each value serves as title, stored name, owner, user and password. Quotes break any
    // statement built by pasting text, and "%_*?" would act as a pattern if the owner were matched
    // by one: by then five rows of other owners exist, and the count of 1 below would fail.
    const std::vector<std::string> values = {
        "it's", "say \"hi\"", "<script>alert(1)</script>", "'); DROP TABLE tbFile; --", "名字 with 空格", "%_*?",
    };
    for (const auto& v : values) {
        FileRow r;
        r.titleName = v;
        r.resName = v;
        r.playUrl = "mms://host/" + v;
        r.size = "1";
        r.date = "2019-07-18 10:00:00";
        r.type = "other";
        r.owner = v;
        r.id = insertFile(db(), r);
        const auto rows = listFiles(db(), "other", Scope::Own, v);
        ASSERT_EQ(rows.size(), 1u) << v;
        EXPECT_EQ(rows[0].id, r.id);
        EXPECT_EQ(rows[0].titleName, v);
        EXPECT_EQ(rows[0].resName, v);
        EXPECT_EQ(rows[0].playUrl, r.playUrl);
        EXPECT_EQ(rows[0].owner, v);
        EXPECT_EQ(findDuplicates(db(), v, "1", v).size(), 1u) << v;

        EXPECT_EQ(insertUser(db(), v, v), 1);
        const auto users = findUsers(db(), v);
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].user, v);
        EXPECT_EQ(users[0].password, v);
    }
}

TEST_P(TablesTest, SecondUserOfOneNameIsRefused) {
    EXPECT_EQ(insertUser(db(), "alice", "one"), 1);
    try {
        insertUser(db(), "alice", "two");
        FAIL() << "a second alice was accepted";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::Duplicate) << e.what();
        // The message keeps the engine's own wording, which differs between the two, but must not
        // contain the password that was bound to the statement.
        EXPECT_NE(std::string(e.what()).find(postgres() ? "duplicate key" : "UNIQUE"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("two"), std::string::npos) << "bound values leak: " << e.what();
    }
    // Any other failure is not taken for a taken name.
    try {
        db().run([](soci::session& s) { s << "INSERT INTO tbNoSuchTable VALUES (1)"; });
        FAIL() << "a missing table was written";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::Other) << e.what();
    } catch (const soci::soci_error&) {
        ADD_FAILURE() << "a SOCI error escaped run()";
    }
    const auto users = findUsers(db(), "alice");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].password, "one");
    EXPECT_TRUE(findUsers(db(), "bob").empty());
}

TEST_P(TablesTest, UpdatePasswordNeedsTheOldValue) {
    insertUser(db(), "alice", "old");
    // A wrong old password is not an error: the call returns without throwing and the stored value
    // stays.
    updatePassword(db(), "alice", "wrong", "new1");
    EXPECT_EQ(findUsers(db(), "alice")[0].password, "old");
    updatePassword(db(), "alice", "old", "new2");
    EXPECT_EQ(findUsers(db(), "alice")[0].password, "new2");
}

TEST_P(TablesTest, RowUpdatesByFid) {
    // Same title and size under two owners, so an update that matched on these instead of the id
    // would touch both rows.
    const auto keep = add("report.pdf", "2019-07-18 10:00:00", "doc", "alice");
    const auto other = add("report.pdf", "2019-07-18 10:00:01", "doc", "bob");
    updateReplacedFiles(db(), listFiles(db(), "doc", Scope::Own, "alice"), "99", "2019-07-19 11:00:00",
                        "20190719110000000.pdf", "doc");
    setShare(db(), keep, true);
    // Found under the new size "99", while bob's row below is still found under "10".
    const auto dup = findDuplicates(db(), "report.pdf", "99", "alice");
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].id, keep);
    EXPECT_EQ(dup[0].date, "2019-07-19 11:00:00");
    EXPECT_EQ(dup[0].resName, "20190719110000000.pdf");
    EXPECT_TRUE(dup[0].isShare);
    EXPECT_EQ(findDuplicates(db(), "report.pdf", "10", "bob").size(), 1u);

    EXPECT_EQ(updateLink(db(), other, "alice", "stolen", "javascript:x"), 0) << "only the owner's row";
    EXPECT_EQ(updateLink(db(), other, "bob", "renamed", "mms://x/y"), 1);
    const auto bobs = listFiles(db(), "doc", Scope::Own, "bob");
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_EQ(bobs[0].titleName, "renamed");
    EXPECT_EQ(bobs[0].playUrl, "mms://x/y");

    // deleteFile reports a missing row by returning 0, whereas setShare throws for one.
    EXPECT_EQ(deleteFile(db(), other), 1);
    EXPECT_EQ(deleteFile(db(), other), 0);
    EXPECT_THROW(setShare(db(), other, true), DatabaseError);
}

TEST_P(TablesTest, AReplaceRepointsTheRowsThatStillNameTheirFileAllOrNone) {
    add("same.pdf", "2019-07-18 10:00:00", "doc", "alice");
    const auto b = add("same.pdf", "2019-07-18 10:00:01", "doc", "alice");
    const auto asked = findStoredFile(db(), "doc", "same.pdf.bin");
    ASSERT_EQ(asked.size(), 2u);
    // A row is updated only while it still names the file it was read with. The copies in asked go
    // on saying "same.pdf.bin", so this call moves both rows and the next one, with the same
    // copies, moves none.
    EXPECT_EQ(updateReplacedFiles(db(), asked, "5", "2019-07-19 11:00:00", "20190719110000000.pdf", "doc"), 2);
    EXPECT_EQ(findStoredFile(db(), "doc", "20190719110000000.pdf").size(), 2u);
    // The same copies again, as another session read them: they name another file by now.
    EXPECT_EQ(updateReplacedFiles(db(), asked, "6", "2019-07-19 11:00:01", "20190719110001000.pdf", "doc"), 0);
    EXPECT_EQ(findStoredFile(db(), "doc", "20190719110000000.pdf").size(), 2u);
    // The second row's update fails: the first one's is undone.
    failOn(db(), "UPDATE", "OLD.FID = " + std::to_string(b));
    EXPECT_THROW(updateReplacedFiles(db(), findStoredFile(db(), "doc", "20190719110000000.pdf"), "6",
                                     "2019-07-20 12:00:00", "20190720120000000.pdf", "doc"),
                 DatabaseError);
    EXPECT_EQ(findStoredFile(db(), "doc", "20190719110000000.pdf").size(), 2u);
    EXPECT_TRUE(findStoredFile(db(), "doc", "20190720120000000.pdf").empty());
}

TEST_P(TablesTest, ADeleteReadsItsRowAgainAndTellsWhetherAnotherRowNamesItsFile) {
    const auto a = add("a.pdf", "2019-07-18 10:00:00", "doc", "alice");
    // A copy of a's row under another title, so both rows have the same type and stored name. The
    // id it carries is not reused: insertFile returns a new one.
    FileRow sharing = findStoredFile(db(), "doc", "a.pdf.bin").at(0);
    sharing.titleName = "b.pdf";
    const auto b = insertFile(db(), sharing);
    const auto link = add("直播", "2019-07-18 10:00:02", "video", "alice");
    db().run([&](soci::session& s) {
        // The bound variable is a named local because SOCI keeps a reference to it until the
        // statement has run.
        const long long id = link;
        s << "UPDATE tbFile SET FResName = '' WHERE FID = :id", soci::use(id, "id");
    });
    // One pair for each row, repeats included; the link is left out because its stored name is
    // empty.
    EXPECT_EQ(storedKeys(db()), (std::vector<std::pair<std::string, std::string>>{{"doc", "a.pdf.bin"},
                                                                                 {"doc", "a.pdf.bin"}}));

    const auto first = deleteFileRow(db(), a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row.titleName, "a.pdf");
    EXPECT_TRUE(first->storedFileUsed) << "b.pdf names it too";
    EXPECT_FALSE(deleteFileRow(db(), a)) << "gone already";
    // Re-pointed since anyone listed it: the delete names the file the row has now.
    updateReplacedFiles(db(), findStoredFile(db(), "doc", "a.pdf.bin"), "5", "2019-07-19 11:00:00", "new.pdf", "doc");
    const auto second = deleteFileRow(db(), b);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->row.resName, "new.pdf");
    EXPECT_FALSE(second->storedFileUsed);
    // A delete that fails changes nothing.
    failOn(db(), "DELETE");
    EXPECT_THROW(deleteFileRow(db(), link), DatabaseError);
    dropFailure(db());
    // Of the three ids only the link is left, since its delete failed.
    EXPECT_EQ(countFiles(db(), {a, b, link}), 1);
    EXPECT_TRUE(storedKeys(db()).empty()) << "a link names no stored file";
}

}  // namespace
