// Upload, delete, share and download through the fake browser, and who may fetch a stored file.
#include <soci/soci.h>

#include <fstream>
#include <sstream>

#include "app/DownloadRes.hpp"
#include "app/app_fixture.hpp"
#include "store/files.hpp"

using ui::testing::FakeBrowser;

namespace {

// Binary mode keeps line endings as they were stored, so contents compare byte for byte. A missing
// file gives an empty string instead of an error, because nothing can be read from the unopened
// stream; a comparison with non-empty content then fails.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helpers read the database and the files folder directly, so a test can compare what the page
// shows with what was really stored.
class FilesTest : public AppTest {
protected:
    // Goes through the button first, as a user would. Tests that call b.upload on its own do so to
    // send a file without that click.
    void upload(FakeBrowser& b, const std::string& name, const std::string& content) {
        b.click("frmMain", "btnUpload");
        b.upload("frmMain", "upFile", name, content);
    }
    // Asks the store for the own files of alice and bob in each of the five categories, ten
    // queries in all. Shared rows of the two are found as well, but a row with another owner or
    // another type would be missed. The result is ordered by category, then alice before bob, not
    // by date.
    std::vector<store::FileRow> byTitle(const std::string& title) {
        std::vector<store::FileRow> out;
        for (const char* type : {"doc", "pic", "music", "video", "other"})
            for (const char* user : {"alice", "bob"})
                for (auto& r : store::listFiles(*db_, type, store::Scope::Own, user))
                    if (r.titleName == title) out.push_back(r);
        return out;
    }
    // A row without a stored name yields the category folder itself, which matters for links: see
    // the test that deletes one.
    std::filesystem::path stored(const store::FileRow& r) { return root_ / "files" / r.type / r.resName; }
    // The regular files in a folder and below it.
    static std::size_t filesIn(const std::filesystem::path& folder) {
        std::size_t n = 0;
        // The iterator would throw on a folder that does not exist, and the files folder may not
        // have been created yet; such a folder counts as 0.
        if (std::filesystem::exists(folder))
            for (auto& e : std::filesystem::recursive_directory_iterator(folder)) n += e.is_regular_file();
        return n;
    }
    // A row of alice's that points at a stored file made here.
    std::int64_t addStored(const std::string& title, const std::string& size, const std::string& resName) {
        // The folder must exist before the stream can create a file in it; the call does nothing
        // when it is already there. The size written to the row is the caller's and need not match
        // the bytes on disk: "stored as 20190718104525123.txt" is 31 bytes long while tests pass
        // "4".
        std::filesystem::create_directories(root_ / "files" / "doc");
        std::ofstream(root_ / "files" / "doc" / resName) << "stored as " << resName;
        return addFile(title, "doc", "alice", false, "2019-07-18 10:45:25", size, resName);
    }
    // Makes the database reject one kind of statement with the text "locked", which tests then
    // look for in the alert. The trigger stays for the rest of the test, so call this after the
    // rows the test needs are in place. The argument is pasted into the SQL and has to be INSERT,
    // UPDATE or DELETE.
    void failOn(const std::string& statement) {
        db_->lease().sql() << "CREATE TRIGGER tFail BEFORE " + statement + " ON tbFile BEGIN SELECT RAISE(ABORT, 'locked'); END";
    }
};

TEST_F(FilesTest, UploadsAreSortedByExtensionAndStoredUnderTheirTime) {
    struct Case {
        const char* name;
        const char* type;
        // The ending expected on the stored name: lower case and with its dot, whatever the case
        // in the uploaded name.
        const char* ext;
    };
    // The near misses matter here: .docx, .xlsx, .pptx and .jpe are not matched by their likeness
    // to known endings and land in "other", as do a name without a dot and one that ends in a dot.
    const Case cases[] = {
        {"Report.PDF", "doc", ".pdf"}, {"archive.zip", "other", ".zip"}, {"README", "other", ""},
        {"photo.JPEG", "pic", ".jpeg"}, {"clip.rmvb", "video", ".rmvb"}, {"song.Ogg", "music", ".ogg"},
        {"a.docx", "other", ".docx"}, {"b.xlsx", "other", ".xlsx"}, {"c.pptx", "other", ".pptx"},
        {"d.jpe", "other", ".jpe"}, {"notes.txt", "doc", ".txt"}, {"e.wma", "music", ".wma"},
        {"readme.", "other", "."},
    };
    auto& b = signedIn("alice");
    // One session uploads all the names in turn. They are all different, so no upload meets an
    // existing row and no replace question gets in the way.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content carries the name, so a mixed-up file shows in the comparison below. "bytes
        // of Report.PDF" is 19 bytes, which is the size expected in the row.
        const std::string content = std::string("bytes of ") + c.name;
        upload(b, c.name, content);
        EXPECT_EQ(page(b).sCurType, c.type);
        EXPECT_EQ(page(b).sShareFilter, store::Scope::Own) << "the user ends on their own files";
        // The title keeps the case of the uploaded name, unlike the extension of the stored one.
        const auto found = byTitle(c.name);
        ASSERT_EQ(found.size(), 1u);
        const store::FileRow& r = found[0];
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.owner, "alice");
        EXPECT_FALSE(r.isShare);
        EXPECT_EQ(r.size, std::to_string(content.size()));
        // A stored name is 17 digits followed by the extension: 21 characters for "Report.PDF",
        // and just the 17 for "README".
        EXPECT_EQ(r.resName.size(), 17 + std::string(c.ext).size());
        EXPECT_EQ(r.resName.substr(17), c.ext);
        // The first character that is not a digit must be the dot at index 17. Without an
        // extension the whole name is digits and the search finds nothing.
        EXPECT_EQ(r.resName.find_first_not_of("0123456789"), std::string(c.ext).empty() ? std::string::npos : 17u);
        // The length of a date such as "2019-07-18 10:45:25".
        EXPECT_EQ(r.date.size(), 19u);
        EXPECT_EQ(readFile(stored(r)), content);
        EXPECT_EQ(b.text("frmMain", "lbTopHint"),
                  std::string("文件: ") + c.name + " 已成功上传\n文件大小：" + std::to_string(content.size()) + "字节");
        EXPECT_EQ(titles(b).front(), c.name);
    }
}

TEST_F(FilesTest, NothingHappensWhenNobodyIsSignedIn) {
    auto& b = open();
    // Opens the upload window from the server side, because a visitor's page does not show the
    // upload button.
    page(b).upFile.execute();
    // Clicking the title serves as a round trip: the window opened above reaches the browser with
    // the answer to this request.
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    b.upload("frmMain", "upFile", "x.pdf", "x");
    EXPECT_TRUE(byTitle("x.pdf").empty());
    // Checks the disk as well as the table, since the bytes could have been received and left
    // behind without a row.
    EXPECT_EQ(filesIn(root_ / "files"), 0u);
    EXPECT_EQ(page(b).sCurType, "doc");
}

TEST_F(FilesTest, SameNameWithAnotherSizeAddsASecondRow) {
    auto& b = signedIn("alice");
    upload(b, "a.txt", "one");
    // The name matches but 3 bytes against 5 does not, and the replace question needs both to
    // agree.
    upload(b, "a.txt", "three");
    EXPECT_TRUE(b.confirms.empty());
    EXPECT_EQ(byTitle("a.txt").size(), 2u);
}

TEST_F(FilesTest, SameNameAndSizeAsksAndNoLeavesEverythingAsItWas) {
    auto& b = signedIn("alice");
    // The name holds markup characters, so the question's HTML below has to escape it.
    upload(b, "<b>x&.mp3", "aaaa");
    // Read before the second upload, so the stored name can be compared once the answer is in.
    const auto before = byTitle("<b>x&.mp3");
    // Four bytes again, so name and size both match; the differing letters let the content check
    // tell which upload survived.
    upload(b, "<b>x&.mp3", "bbbb");
    ASSERT_EQ(b.confirms.size(), 1u);
    // The <br> tags belong to the message and stay markup, while the name's own characters arrive
    // as &lt;, &gt; and &amp;.
    EXPECT_EQ(b.confirms[0]["html"], "该文件:<br>&lt;b&gt;x&amp;.mp3<br>已经存在，继续上传将替换已有文件，继续吗？");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "双击音乐名即可试听哦") << "the music hint runs while the question is open";
    b.answer("no");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "上传已取消.");
    const auto after = byTitle("<b>x&.mp3");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].resName, before[0].resName);
    EXPECT_EQ(readFile(stored(after[0])), "aaaa");
    std::size_t files = 0;
    // One file in the folder means the declined upload's bytes were taken away, not just left
    // without a row.
    for (auto& e : std::filesystem::directory_iterator(root_ / "files" / "music")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // A box closed without an answer cancels too.
    upload(b, "<b>x&.mp3", "cccc");
    b.answer("closed");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "上传已取消.");
}

TEST_F(FilesTest, YesReplacesTheStoredFileAndKeepsTheRow) {
    auto& b = signedIn("alice");
    upload(b, "plan.pdf", "old!");
    // A copy of the row as it was before the replace; its id and stored name are compared with the
    // new state further down.
    auto first = byTitle("plan.pdf").at(0);
    // Set directly in the store, so the flag differs from a fresh upload's default and a replace
    // that wrote a new row would lose it.
    store::setShare(*db_, first.id, true);
    upload(b, "plan.pdf", "new!");
    b.answer("yes");
    const auto after = byTitle("plan.pdf");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, first.id);
    EXPECT_TRUE(after[0].isShare);
    // A replace stores the new bytes under a name of their own instead of writing over the old
    // file. That leaves the old file intact until the row has been changed, which the test with
    // the failing update relies on.
    EXPECT_NE(after[0].resName, first.resName);
    EXPECT_EQ(readFile(stored(after[0])), "new!");
    EXPECT_FALSE(std::filesystem::exists(stored(first))) << "the old stored file is removed";
    // The wording after a replace differs from that of a first upload: one line, with a comma
    // before the size.
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "文件: plan.pdf 已成功上传，文件大小：4字节");
    EXPECT_EQ(page(b).sShareFilter, store::Scope::Own);
}

// The store refuses the upload as it starts: the browser is told, nothing is stored, no row
// written, and the window takes the next upload.
TEST_F(FilesTest, AnUploadTheStoreCannotTakeIsRefusedAndWritesNoRow) {
    auto& b = signedIn("alice");
    // Only the parent folder is made here, so that the next line can put a plain file where the
    // "doc" category folder belongs.
    std::filesystem::create_directories(root_ / "files");
    std::ofstream(root_ / "files" / "doc") << "a file where the folder should be";
    b.click("frmMain", "btnUpload");
    // The refusal arrives as an exception from the fake browser. Reaching the line after the
    // upload means it was accepted, which has to be recorded as a failure by hand.
    try {
        b.upload("frmMain", "upFile", "a.pdf", "x");
        ADD_FAILURE() << "the upload was taken";
    } catch (const ui::UploadRefused& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_STREQ(e.what(), "上传失败") << "the store's own words stay in the log";
    }
    EXPECT_TRUE(byTitle("a.pdf").empty());
    // Sent without another click on the button, so the window must still be open after the
    // refusal. A .zip goes to "other", whose folder is not blocked.
    b.upload("frmMain", "upFile", "a.zip", "y");
    EXPECT_EQ(byTitle("a.zip").size(), 1u);
    EXPECT_EQ(filesIn(root_ / "files"), 2u) << "the file in the way, and the stored one";
}

// Uploads go straight into the files folder; whatever is not kept leaves nothing there, and
// nothing passes through the session's folder.
TEST_F(FilesTest, NothingUnkeptStaysInTheStore) {
    auto& b = signedIn("alice");
    // Fetched while the session exists, for the check further down that its folder stayed empty.
    const auto temp = b.session().uploads().tempFolder();
    const auto files = root_ / "files";
    upload(b, "a.txt", "one");  // stored
    EXPECT_EQ(filesIn(files), 1u);
    // "one" and "two" are both three bytes, so this upload raises the question. Its bytes are
    // already in the files folder at that point.
    upload(b, "a.txt", "two");
    EXPECT_EQ(filesIn(files), 2u) << "the upload waits in the store for the answer";
    b.answer("no");  // declined
    EXPECT_EQ(filesIn(files), 1u);
    upload(b, "a.txt", "two");
    b.answer("yes");  // replaced
    EXPECT_EQ(filesIn(files), 1u) << "only the stored bytes remain";
    // Sent but never redeemed: the window's closing takes it.
    b.click("frmMain", "btnUpload");
    // Delivers the bytes without the step that claims them, so the file sits in the store
    // belonging to no row and no question.
    b.receiveUpload("frmMain", "upFile", "b.txt", "unclaimed");
    EXPECT_EQ(filesIn(files), 2u);
    b.cancelUpload("frmMain", "upFile");
    EXPECT_EQ(filesIn(files), 1u);
    // Received while nobody is signed in.
    module(b).SignOut();
    // The bytes are received, but without a signed-in user they are not kept; the count stays at
    // the one file stored before.
    upload(b, "c.txt", "x");
    EXPECT_EQ(filesIn(files), 1u);
    EXPECT_EQ(filesIn(temp), 0u);
    // The session ends while its question is open.
    module(b).SignIn("alice");
    // The row was replaced with "two" earlier, still three bytes, so the question opens again and
    // its file waits in the store.
    upload(b, "a.txt", "two");
    EXPECT_EQ(filesIn(files), 2u);
    // The browsers are dropped first, so nothing keeps the session in use. The reference b is not
    // touched again after this.
    browsers_.clear();
    // A time 24 * 365 hours ahead makes the session overdue without any waiting. Ending it has to
    // remove the file that was still waiting for an answer.
    app_->reap(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    EXPECT_EQ(filesIn(files), 1u);
}

TEST_F(FilesTest, ARowThatCannotBeAddedTakesItsStoredFileAlong) {
    auto& b = signedIn("alice");
    // The failure comes after the bytes have been stored, so the file has to be removed again when
    // its row is rejected.
    failOn("INSERT");
    upload(b, "a.txt", "x");
    ASSERT_EQ(b.alerts.size(), 1u);
    // The alert carries the database's own text, which shows that the trigger was what stopped the
    // upload.
    EXPECT_NE(b.alerts[0].dump().find("locked"), std::string::npos) << b.alerts[0];
    EXPECT_EQ(filesIn(root_ / "files"), 0u);
    EXPECT_TRUE(byTitle("a.txt").empty());
}

TEST_F(FilesTest, AReplaceRepointsEveryMatchingRowAndRemovesTheOldFilesNoRowUses) {
    // Two sessions stored the same file at once; a third row shares the first one's file.
    const auto first = addStored("x.txt", "4", "20190718104525123.txt");
    const auto second = addStored("x.txt", "4", "20190718104525124.txt");
    // Another title and size keep this row out of the match, but it names the same stored file as
    // the first row.
    const auto sharing = addFile("y.txt", "doc", "alice", false, "2019-07-18 10:45:25", "30", "20190718104525123.txt");
    auto& b = signedIn("alice");
    // Four bytes, to match the "4" in both rows. The comparison uses the size in the row, as the
    // files on disk are longer than that.
    upload(b, "x.txt", "new!");
    ASSERT_EQ(b.confirms.size(), 1u);
    b.answer("yes");
    const auto rows = byTitle("x.txt");
    // Both rows survive the replace; they are repointed, not merged into one.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r.id == first || r.id == second);
        EXPECT_EQ(r.resName, rows[0].resName) << "every row points at the new file";
        EXPECT_EQ(readFile(stored(r)), "new!");
    }
    // No row names this file after the replace, so it goes, while the other old file is still
    // needed.
    EXPECT_FALSE(std::filesystem::exists(root_ / "files" / "doc" / "20190718104525124.txt"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "files" / "doc" / "20190718104525123.txt")) << "y.txt still uses it";
    EXPECT_EQ(byTitle("y.txt").at(0).id, sharing);
    EXPECT_EQ(byTitle("y.txt").at(0).resName, "20190718104525123.txt");
}

TEST_F(FilesTest, AReplaceWhoseRowUpdateFailsKeepsTheOldFileAndRow) {
    auto& b = signedIn("alice");
    upload(b, "plan.pdf", "old!");
    const auto before = byTitle("plan.pdf").at(0);
    upload(b, "plan.pdf", "new!");
    ASSERT_EQ(b.confirms.size(), 1u);
    // Set while the question is open, so that the first upload and the check for a matching row
    // have already passed and just the replace itself fails.
    failOn("UPDATE");
    b.answer("yes");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_NE(b.alerts[0].dump().find("locked"), std::string::npos) << b.alerts[0];
    const auto after = byTitle("plan.pdf");
    ASSERT_EQ(after.size(), 1u);
    // Stored name and size must both be the old ones: a half-changed row would describe bytes that
    // are not there.
    EXPECT_EQ(after[0].resName, before.resName);
    EXPECT_EQ(after[0].size, before.size);
    EXPECT_EQ(readFile(stored(before)), "old!");
    EXPECT_EQ(filesIn(root_ / "files"), 1u) << "the new file is taken away again";
}

TEST_F(FilesTest, TwoSessionsReplacingOrDeletingOneFileLeaveNoStoredFileWithoutItsRow) {
    auto& one = signedIn("alice");
    auto& two = signedIn("alice");
    upload(one, "plan.pdf", "old!");
    // Both sessions are asked about the same row; the first to answer replaces it.
    upload(one, "plan.pdf", "new1");
    // Four bytes like the other two, so this session is asked as well, before either has answered.
    upload(two, "plan.pdf", "new2");
    ASSERT_EQ(one.confirms.size(), 1u);
    ASSERT_EQ(two.confirms.size(), 1u);
    one.answer("yes");
    // By now the row points at the file with "new1". The replace was agreed to for the earlier
    // file, so it fails instead of overwriting what the first session stored.
    two.answer("yes");
    EXPECT_EQ(two.text("frmMain", "lbTopHint"), "上传失败.");
    auto rows = byTitle("plan.pdf");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(readFile(stored(rows[0])), "new1");
    EXPECT_EQ(filesIn(root_ / "files"), 1u) << "the second replace's file went again";
    // A delete question is open while the other session replaces the file.
    ASSERT_EQ(titles(two), std::vector<std::string>{"plan.pdf"});
    // The question opens while the row names the file with "new1"; the replace that follows gives
    // the row another stored file before the answer arrives.
    two.click("frmMain", "btnDel");
    upload(one, "plan.pdf", "new3");
    one.answer("yes");
    two.answer("yes");
    EXPECT_EQ(two.text("frmMain", "lbTopHint"), "操作成功！");
    EXPECT_TRUE(byTitle("plan.pdf").empty());
    EXPECT_EQ(filesIn(root_ / "files"), 0u) << "the file the row named when it went is gone with it";
}

TEST_F(FilesTest, ATitleWithMarkupAndSlashesIsCutAndKeptAsText) {
    auto& b = signedIn("alice");
    // Unescaped, the name is C:\Users\me\"q" <i>#?%.txt. The folder part up to the last backslash
    // is cut off, and the rest is kept character for character.
    upload(b, "C:\\Users\\me\\\"q\" <i>#?%.txt", "x");
    const auto found = byTitle("\"q\" <i>#?%.txt");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(titles(b).front(), "\"q\" <i>#?%.txt");
}

TEST_F(FilesTest, DeleteAsksThenRemovesFileAndRow) {
    auto& b = signedIn("alice");
    upload(b, "one.txt", "1");
    upload(b, "two.txt", "22");
    upload(b, "three.txt", "333");
    ASSERT_EQ(titles(b), (std::vector<std::string>{"three.txt", "two.txt", "one.txt"}));
    // Rows count from 0 and the newest comes first, so 1 is two.txt.
    b.clickRow("frmMain", "grid", 1);
    // Taken before the delete, because the date and the stored path cannot be looked up once the
    // row is gone.
    const auto two = byTitle("two.txt").at(0);
    b.click("frmMain", "btnDel");
    ASSERT_EQ(b.confirms.size(), 1u);
    EXPECT_EQ(b.confirms[0]["html"], "确认要删除以下文件吗？<br>文件名:two.txt<br>大小:2字节<br>修改日期:" + two.date);
    b.answer("no");
    EXPECT_EQ(titles(b).size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(stored(two)));
    // Emptied so that the success message checked below can only come from the delete that
    // follows.
    page(b).TopHint.lbTopHint.setText("");
    b.click("frmMain", "btnDel");
    b.answer("yes");
    EXPECT_FALSE(std::filesystem::exists(stored(two)));
    EXPECT_TRUE(byTitle("two.txt").empty());
    EXPECT_EQ(titles(b), (std::vector<std::string>{"three.txt", "one.txt"}));
    // Index 1 was two.txt and is now one.txt: the selection keeps its place while the rows below
    // move up.
    EXPECT_EQ(b.prop("frmMain", "grid", "selected"), 1) << "the row after it is selected";
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作成功！");
    // The last row: the new last one is selected.
    b.click("frmMain", "btnDel");
    b.answer("yes");
    EXPECT_EQ(titles(b), std::vector<std::string>{"three.txt"});
    // Index 1 was the end of the list and no longer exists, so the selection moves back to 0.
    EXPECT_EQ(b.prop("frmMain", "grid", "selected"), 0);
}

TEST_F(FilesTest, DeleteRemovesTheRowAskedAboutWhereverTheSelectionMoved) {
    auto& b = signedIn("alice");
    upload(b, "one.txt", "1");
    upload(b, "two.txt", "22");
    upload(b, "three.txt", "333");
    const auto one = byTitle("one.txt").at(0), two = byTitle("two.txt").at(0);
    b.clickRow("frmMain", "grid", 1);
    b.click("frmMain", "btnDel");
    b.clickRow("frmMain", "grid", 2);  // one.txt, while the question about two.txt is open
    // The delete must go by the row remembered when the question opened, not by the row selected
    // now.
    b.answer("yes");
    EXPECT_TRUE(byTitle("two.txt").empty());
    EXPECT_FALSE(std::filesystem::exists(stored(two)));
    EXPECT_EQ(byTitle("one.txt").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(stored(one)));
    EXPECT_EQ(titles(b), (std::vector<std::string>{"three.txt", "one.txt"}));
    // The selection follows the row and not the number: one.txt was at index 2 and moved up to 1.
    EXPECT_EQ(b.prop("frmMain", "grid", "selected"), 1) << "one.txt stays selected";
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作成功！");
    // The row asked about left the list (another category is shown): nothing is deleted.
    b.click("frmMain", "btnDel");
    b.click("frmMain", "btnFltPic");
    b.answer("yes");
    EXPECT_EQ(byTitle("one.txt").size(), 1u);
}

TEST_F(FilesTest, ADeleteTakesRowAndFileTogetherOrNeither) {
    auto& b = signedIn("alice");
    upload(b, "a.txt", "x");
    const auto row = byTitle("a.txt").at(0);
    // The file cannot go: something that is not a file stands in its place.
    std::filesystem::remove(stored(row));
    // The extra folder inside makes the one at the file's path non-empty, so an ordinary remove of
    // that path fails.
    std::filesystem::create_directories(stored(row) / "inside");
    b.click("frmMain", "btnDel");
    b.answer("yes");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作失败！");
    EXPECT_EQ(byTitle("a.txt").size(), 1u);
    EXPECT_EQ(titles(b), std::vector<std::string>{"a.txt"});
    // The row cannot go: the file stays.
    std::filesystem::remove_all(stored(row));
    std::ofstream(stored(row)) << "x";
    // With the first half of the test this rules out two simple sequences: removing the file first
    // would lose it here, and deleting the row first without undoing it would have lost the row
    // above.
    failOn("DELETE");
    b.click("frmMain", "btnDel");
    b.answer("yes");
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_NE(b.alerts[0].dump().find("locked"), std::string::npos) << b.alerts[0];
    EXPECT_EQ(byTitle("a.txt").size(), 1u);
    EXPECT_EQ(readFile(stored(row)), "x");
}

TEST_F(FilesTest, DeleteRemovesAStoredFileOnlyWhenNoOtherRowUsesIt) {
    addStored("a.txt", "4", "20190718104525123.txt");
    addStored("b.txt", "4", "20190718104525123.txt");
    const auto file = root_ / "files" / "doc" / "20190718104525123.txt";
    auto& b = signedIn("alice");
    // The number of rows expected after each delete: 1 after the first, when the other row still
    // uses the file, and 0 after the second, when the file has to go.
    for (std::size_t left : {1u, 0u}) {
        b.click("frmMain", "btnDel");
        b.answer("yes");
        EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作成功！");
        EXPECT_EQ(titles(b).size(), left);
        EXPECT_EQ(std::filesystem::exists(file), left > 0) << left << " rows left";
    }
}

TEST_F(FilesTest, DeleteOfAMissingFileOrALinkRemovesOnlyTheRow) {
    auto& b = signedIn("alice");
    upload(b, "gone.txt", "x");
    // Taken away behind the store's back. A file that is already missing must not keep its row
    // from being deleted.
    std::filesystem::remove(stored(byTitle("gone.txt").at(0)));
    b.click("frmMain", "btnDel");
    b.answer("yes");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作成功！");
    EXPECT_TRUE(byTitle("gone.txt").empty());

    addFile("直播", "video", "alice", false, "2019-07-18 10:45:25", "", "", "mms://host/video/a");
    // The link has no stored name, so its path would be this folder. The folder is empty, and a
    // plain remove would succeed on it; the last check makes sure that it is still there.
    std::filesystem::create_directories(root_ / "files" / "video");
    b.click("frmMain", "btnFltVideo");
    b.click("frmMain", "btnDel");
    ASSERT_EQ(b.confirms.size(), 1u);
    // A link has an empty size, so nothing stands between the label and the unit.
    EXPECT_NE(b.confirms[0]["html"].get<std::string>().find("<br>大小:字节<br>"), std::string::npos);
    b.answer("yes");
    EXPECT_TRUE(byTitle("直播").empty());
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "files" / "video")) << "the category folder stays";
}

TEST_F(FilesTest, DeleteChecksTheOwnerAgainWhenTheAnswerArrives) {
    auto& b = signedIn("alice");
    upload(b, "keep.txt", "x");
    b.click("frmMain", "btnDel");
    ASSERT_EQ(b.confirms.size(), 1u);
    // Signs out on the server while the question stays open, so the answer arrives from a session
    // that no longer owns the row.
    module(b).SignOut();
    // Cleared so that an empty hint afterwards proves the late answer reported nothing, neither
    // success nor failure.
    page(b).TopHint.lbTopHint.setText("");
    b.answer("yes");
    EXPECT_EQ(byTitle("keep.txt").size(), 1u);
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "");
    // Another owner's row: the click does nothing at all.
    addFile("bobs.txt", "doc", "bob", true, "2019-07-18 10:45:25");
    auto& other = signedIn("alice");
    other.click("frmMain", "btnPubFile");
    // The page disables this button on another owner's row. Enabling it by hand lets the click
    // reach the handler, which has to check the owner itself.
    page(other).btnDel.setEnabled(true);
    other.click("frmMain", "btnDel");
    EXPECT_TRUE(other.confirms.empty());
}

TEST_F(FilesTest, ShareTogglesAndReportsFailure) {
    auto& b = signedIn("alice");
    upload(b, "s.txt", "x");
    // The caption names what a click would do, not the present state: it offers sharing while the
    // file is unshared.
    EXPECT_EQ(b.text("frmMain", "btnShare"), "设为<br>共享");
    b.click("frmMain", "btnShare");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作完毕！");
    EXPECT_TRUE(byTitle("s.txt").at(0).isShare);
    EXPECT_EQ(b.text("frmMain", "btnShare"), "取消<br>共享");
    // Both clicks report the same text, so the first message is cleared to make the second one
    // visible.
    page(b).TopHint.lbTopHint.setText("");
    b.click("frmMain", "btnShare");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作完毕！");
    EXPECT_FALSE(byTitle("s.txt").at(0).isShare);
    // Removed meanwhile from another session.
    store::deleteFile(*db_, byTitle("s.txt").at(0).id);
    // The page's list still shows the row, so the click asks the store to change an id that no
    // longer exists.
    b.click("frmMain", "btnShare");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "操作失败！");
}

TEST_F(FilesTest, DownloadDialogLinksTheStoredFile) {
    addFile("a.pdf", "doc", "bob", true, "2019-07-18 10:45:25", "5", "20190718104525123.pdf");
    // A visitor who is not signed in; the row is shared, so the public list offers it for
    // download.
    auto& b = open();
    b.click("frmMain", "btnDownload");
    ASSERT_TRUE(b.formShown("frmDownloadRes"));
    EXPECT_EQ(b.form("frmDownloadRes").props["caption"], "资源下载");
    EXPECT_EQ(b.prop("frmDownloadRes", "htmlFrameDown", "html"),
              "<a href=\"files/doc/20190718104525123.pdf\" target=\"_blank\"><font face=\"宋体\" size=\"12\">点击下载</font>"
              "</a><br>如果不能正常下载，请鼠标右键点击链接，选“目标另存为“");
    // An extension from the client cannot leave the attribute or the path.
    EXPECT_EQ(DownloadMarkup("other", "1.a\"b<c#d?e%f").substr(0, 48), "<a href=\"files/other/1.a%22b%3Cc%23d%3Fe%25f\" ta");
}

TEST_F(FilesTest, AStoredFileGoesToAnyoneWhenSharedElseOnlyToItsOwnersBrowser) {
    auto& owner = signedIn("alice");
    upload(owner, "private.txt", "x");
    const auto row = byTitle("private.txt").at(0);
    const std::string relative = "doc/" + row.resName;
    // The check is called directly with a lookup result and a browser key, so no request for the
    // file is needed.
    auto access = app_->settings().staticAccess;
    ui::StaticMount mount{"files/", root_ / "files", true, "", nullptr};
    // The lookup holds a pointer to the mount above, which therefore has to outlive it.
    ui::StaticLookup found{ui::StaticLookup::Kind::Found, &mount, stored(row), relative, {}};
    auto& otherUser = signedIn("bob");
    auto& sameBrowserVisitor = open();  // another session without a key of its own is another browser
    struct Case {
        const char* who;
        std::string key;
        // Whether the fetch is allowed in each of the two states of the row. The same table is run
        // before sharing, after it, and after withdrawing.
        bool unshared, shared;
    };
    const Case cases[] = {
        {"owner's browser", owner.session().browserKey(), true, true},
        {"another user's browser", otherUser.session().browserKey(), false, true},
        {"a visitor", sameBrowserVisitor.session().browserKey(), false, true},
        {"no cookie", "", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(access(found, c.key).allowed, c.unshared) << c.who << " (unshared)";
    // The stored name is digits and an extension, so the title has to come from the row.
    EXPECT_EQ(access(found, owner.session().browserKey()).downloadName, "private.txt") << "a download takes the row's title";
    // Sharing and withdrawing through the page count from the very next fetch.
    owner.click("frmMain", "btnShare");
    ASSERT_TRUE(byTitle("private.txt").at(0).isShare);
    for (const Case& c : cases) EXPECT_EQ(access(found, c.key).allowed, c.shared) << c.who << " (shared)";
    owner.click("frmMain", "btnShare");
    ASSERT_FALSE(byTitle("private.txt").at(0).isShare);
    for (const Case& c : cases) EXPECT_EQ(access(found, c.key).allowed, c.unshared) << c.who << " (withdrawn)";
    // Signing out, or the owner's session ending, takes the right away.
    auto& second = signedIn("alice", owner.session().browserKey());
    // The second session was given the first one's browser key, so both count as one browser.
    EXPECT_TRUE(access(found, second.session().browserKey()).allowed);
    module(owner).SignOut();
    // The right hangs on the browser key, not on one session: it lasts while some session with
    // that key is signed in as the owner.
    EXPECT_TRUE(access(found, owner.session().browserKey()).allowed) << "the browser's other session is still signed in";
    module(second).SignOut();
    EXPECT_FALSE(access(found, owner.session().browserKey()).allowed);
    // Nothing outside one category folder is let through.
    ui::StaticLookup nested{ui::StaticLookup::Kind::Found, &mount, stored(row), "doc/x/" + row.resName, {}};
    EXPECT_FALSE(access(nested, "").allowed);
}

}  // namespace
