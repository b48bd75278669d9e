// The main page through the fake browser: listing, categories and scopes, banner and clock,
// the sign-in layouts and the command state.
#include <soci/soci.h>

#include "app/app_fixture.hpp"

using ui::testing::FakeBrowser;

namespace {

TEST(MainSizeColumn, ShowsMegabytesCutNotRounded) {
    struct Case {
        const char* bytes;
        const char* shown;
    };
    // Bytes divided by 1048576. Quotients that come out even show no padding: 1572864 gives 1.5.
    // The others are cut to two decimals: 3145727 is 2.999999 and shows 2.99, not 3.00. 5347737 is
    // just below 5.1 and shows 5.09; one byte more passes it and shows 5.10. An empty size, as
    // links have, stays empty.
    for (const Case c : {Case{"1048576", "1"}, Case{"1572864", "1.5"}, Case{"10485760", "10"}, Case{"100", "0.00"},
                         Case{"10", "0.00"}, Case{"1500000", "1.43"}, Case{"3145727", "2.99"}, Case{"", ""},
                         Case{"0", "0"}, Case{"1073741824000", "1024000"}, Case{"5347737", "5.09"}, Case{"5347738", "5.10"}})
        EXPECT_EQ(qryFSizeGetText(c.bytes), c.shown) << c.bytes;
}

TEST(MainClock, FormatsDateWeekdayAndTime) {
    // Fixes the local time zone, so the expected text does not depend on the machine. The setting
    // belongs to the process, so tests that run later in it see UTC too.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2019-07-14 is a Sunday; one day after another covers the week.
    const char* weekdays[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    const auto sunday = std::chrono::system_clock::from_time_t(1563072325);  // 2019-07-14 02:45:25 UTC
    for (int d = 0; d < 7; ++d) {
        // Eight hours on top of 02:45:25 give the 10:45:25 expected in each text.
        const auto t = sunday + std::chrono::hours(24 * d) + std::chrono::hours(8);
        char expected[80];
        // The days run from 14 to 20, so the month stays the same over the whole week.
        std::snprintf(expected, sizeof expected, "2019年07月%02d日  %s  10:45:25", 14 + d, weekdays[d]);
        EXPECT_EQ(FormatClock(t), expected);
    }
    // Month, day and hour need their leading zeros here, and midnight is written 00.
    EXPECT_EQ(FormatClock(std::chrono::system_clock::from_time_t(946684800)), "2000年01月01日  星期六  00:00:00");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MainPageTest : public AppTest {};

TEST_F(MainPageTest, PageOpensWithItsLayoutAndListsPublicDocumentsNewestFirst) {
    // Of these four rows two may be listed: private.pdf is not shared, and song.mp3 belongs to
    // another category than the one the page opens with.
    addFile("old.pdf", "doc", "alice", true, "2019-07-01 10:00:00", "1572864");
    addFile("new.pdf", "doc", "bob", true, "2019-07-18 10:45:25", "10485760");
    addFile("private.pdf", "doc", "alice", false, "2019-07-19 10:00:00");
    addFile("song.mp3", "music", "alice", true, "2019-07-20 10:00:00");
    auto& b = open();
    EXPECT_EQ(b.form("frmMain").props["minWidth"], 929);
    EXPECT_EQ(b.form("frmMain").props["font"]["name"], "宋体");
    EXPECT_EQ(b.text("frmMain", "lbTitle"), "Tovra网盘 v0.5");
    EXPECT_EQ(b.prop("frmMain", "lbTitle", "fontColor"), "#ffffff");
    EXPECT_EQ(b.text("frmMain", "Label1"), "350M/2T");
    // The banner's resting place above the page's top edge, where it also returns after each run.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "top"), -63);
    EXPECT_EQ(b.prop("frmMain", "lbUser", "anchors"), ui::Json({"top", "right"}));
    const auto columns = b.prop("frmMain", "grid", "columns");
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns[0]["title"], "文件名");
    EXPECT_EQ(columns[1]["title"], "大小(M)");
    EXPECT_EQ(columns[1]["align"], "center");
    EXPECT_EQ(columns[2]["title"], "上传日期");
    EXPECT_EQ(columns[3]["title"], "分享者");
    // The page opens in the public scope, where rows can belong to different people, so the column
    // with the sharer is shown.
    EXPECT_EQ(columns[3]["visible"], true);
    // Activation listed the public documents.
    EXPECT_EQ(titles(b), (std::vector<std::string>{"new.pdf", "old.pdf"}));
    const auto rows = b.prop("frmMain", "grid", "rows");
    // The cells follow the column order. The size passes through the megabyte conversion: 10485760
    // bytes show as 10.
    EXPECT_EQ(rows[0], ui::Json({"new.pdf", "10", "2019-07-18 10:45:25", "bob"}));
    EXPECT_EQ(rows[1][1], "1.5");
    EXPECT_EQ(b.prop("frmMain", "grid", "selected"), 0);
    EXPECT_EQ(page(b).sCurType, "doc");
}

TEST_F(MainPageTest, CategoryButtonsPickTheirTypeAndMoveTheMarker) {
    // One shared row for each category, titled after it, so the listed title tells which category
    // was queried.
    for (const char* type : {"doc", "pic", "music", "video", "other"})
        addFile(std::string(type) + "-file", type, "alice", true, "2019-07-18 10:45:25");
    auto& b = open();
    struct Case {
        const char* button;
        const char* type;
        int left;
    };
    // The documents button comes last because the page opens on documents; by then the click is a
    // real change of category.
    for (const Case c : {Case{"btnFltPic", "pic", 195}, Case{"btnFltMusic", "music", 264},
                         Case{"btnFltVideo", "video", 340}, Case{"btnFltOther", "other", 412},
                         Case{"btnFltDoc", "doc", 124}}) {
        b.click("frmMain", c.button);
        EXPECT_EQ(page(b).sCurType, c.type);
        EXPECT_EQ(b.prop("frmMain", "plFocus", "left"), c.left);
        EXPECT_EQ(titles(b), std::vector<std::string>{std::string(c.type) + "-file"});
    }
    b.click("frmMain", "btnFltMusic");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "双击音乐名即可试听哦");
    EXPECT_TRUE(b.timerEnabled("frmMain", "tmTopHint"));
    // A caption outside the five keeps the category.
    page(b).btnFltOther.setCaption("别的");
    // The category is taken from the button's caption, and the new one matches none of the five,
    // so "music" from the click before stays.
    b.click("frmMain", "btnFltOther");
    EXPECT_EQ(page(b).sCurType, "music");
    // The marker follows the clicked button, even though the category did not change.
    EXPECT_EQ(b.prop("frmMain", "plFocus", "left"), 412);
}

TEST_F(MainPageTest, ScopeSwitchesSetFontsAndTheOwnerColumn) {
    addFile("mine.txt", "doc", "alice", false, "2019-07-18 10:45:25");
    addFile("theirs.txt", "doc", "bob", true, "2019-07-18 10:45:26");
    auto& b = open();
    // The unequal sizes, 21 and 19, show that no switch has run yet; after one, the active button
    // has 21 and the other 13.
    EXPECT_EQ(b.prop("frmMain", "btnMyFile", "font")["size"], 21) << "design fonts until the first switch";
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "font")["size"], 19);
    signInAs(b, "alice");  // shows the own files
    EXPECT_EQ(titles(b), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(b.prop("frmMain", "btnMyFile", "font")["size"], 21);
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "font")["size"], 13);
    // Own files all have the same owner, so the sharer column is hidden.
    EXPECT_EQ(b.prop("frmMain", "grid", "columns")[3]["visible"], false);
    b.click("frmMain", "btnPubFile");
    // The public list leaves out mine.txt, since it is not shared.
    EXPECT_EQ(titles(b), std::vector<std::string>{"theirs.txt"});
    EXPECT_EQ(b.prop("frmMain", "btnMyFile", "font")["size"], 13);
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "font")["size"], 21);
    EXPECT_EQ(b.prop("frmMain", "grid", "columns")[3]["visible"], true);
}

TEST_F(MainPageTest, VideoLinkMenuOpensAndClosesFromTheGridAndBackground) {
    auto& b = open();
    // The button is hidden while nobody is signed in, so the test shows it from the server side
    // instead of signing in.
    page(b).btnPlayUrlSet.setVisible(true);
    b.click("frmMain", "btnPlayUrlSet");
    EXPECT_TRUE(b.visible("frmMain", "plMenu"));
    EXPECT_EQ(b.focused, page(b).btnMMS_ADD.id());
    b.click("frmMain", "Image1");
    EXPECT_FALSE(b.visible("frmMain", "plMenu"));
    b.click("frmMain", "btnPlayUrlSet");
    // Row -1 is no row of the list; such a click must close the menu as well.
    b.send({{"type", "cellclick"}, {"id", page(b).grid.id()}, {"row", -1}, {"col", 0}});
    EXPECT_FALSE(b.visible("frmMain", "plMenu"));
}

// The strip's tops after each tick, and the timer's interval then.
std::vector<std::pair<int, int>> runBanner(FakeBrowser& b, const std::string& form) {
    std::vector<std::pair<int, int>> seen;
    // Runs until the server switches the timer off, so a banner that never stopped would hang the
    // test. The timer must already be running in the browser: after a direct call to ShowTopHint a
    // request has to be made first, or the result is empty. The timer sits on the main form even
    // when the strip is shown on another one, hence the two form names.
    while (b.timerEnabled("frmMain", "tmTopHint")) {
        b.tick("frmMain", "tmTopHint");
        seen.emplace_back(b.prop(form, "plTopHint", "top").get<int>(), b.prop("frmMain", "tmTopHint", "interval").get<int>());
    }
    return seen;
}

TEST_F(MainPageTest, BannerSlidesDownWaitsAndSlidesBackUp) {
    auto& b = open();
    // The browser does not report the size by itself; it travels with the next event, which is the
    // click below.
    b.resize(1200, 700);
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});  // the new size reaches the server
    page(b).ShowTopHint("文件 <b>x</b> 已删除", page(b));
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});  // carries the new state out
    // Centred with whole-number halves: 600 - 168 = 432.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "left"), 1200 / 2 - 337 / 2);
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "文件 <b>x</b> 已删除");
    const auto seen = runBanner(b, "frmMain");
    std::vector<std::pair<int, int>> expected;
    // From -63 in steps of 5 the strip passes -58 first and reaches -3 on the twelfth tick.
    for (int top = -58; top <= -3; top += 5) expected.emplace_back(top, 100);  // twelve steps down
    // The thirteenth tick does not move the strip but lengthens the interval, so the next one
    // comes 3000 ms later.
    expected.emplace_back(-3, 3000);                                          // the wait
    for (int top = -8; top >= -63; top -= 5) expected.emplace_back(top, 100); // twelve steps up
    // The last tick finds the strip back at -63 and switches the timer off, which makes 26 ticks
    // in all.
    expected.emplace_back(-63, 100);                                          // and it stops
    EXPECT_EQ(seen, expected);
}

TEST_F(MainPageTest, ASecondMessageRestartsTheBannerFromTheTop) {
    auto& b = open();
    page(b).ShowTopHint("一", page(b));
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    // Twelve ticks down and one for the wait, so the first message is interrupted just before it
    // would slide back up.
    for (int i = 0; i < 13; ++i) b.tick("frmMain", "tmTopHint");
    EXPECT_EQ(page(b).TopHint.tmTopHint.tag, 1);
    page(b).ShowTopHint("二", page(b));
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "top"), -63);
    EXPECT_EQ(b.prop("frmMain", "tmTopHint", "interval"), 100);
    // The tag tells the phase: 0 on the way down, 1 from the wait on. Were it left at 1, the
    // second message would start by moving up.
    EXPECT_EQ(page(b).TopHint.tmTopHint.tag, 0);
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "二");
    EXPECT_EQ(runBanner(b, "frmMain").size(), 26u);
}

// A dialog of the test's own that shows the banner and gives it back when it closes.
class TfrmProbe : public ui::Form {
public:
    // The width of 400 matters: the banner is centred on the form that shows it, which gives 200 -
    // 168 = 32.
    explicit TfrmProbe(ui::Session& s) : ui::Form(s, "frmProbe", ui::FormKind::Dialog) { setClientSize(400, 300); }
    // Hands the strip back to the main page before the dialog is gone, so that a message still
    // running can finish there.
    void FormClose() override { MainModule(session()).TopHint().ReturnHome(); }
};

TEST_F(MainPageTest, BannerShownOverADialogFinishesOnThePageWhenTheDialogCloses) {
    auto& b = open();
    auto& probe = b.session().dialog<TfrmProbe>();
    probe.showModal();
    // The second argument is the form that is to carry the strip; the message itself is started
    // through the main page.
    page(b).ShowTopHint("请输入用户名后再登录。", probe);
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    EXPECT_EQ(b.prop("frmProbe", "plTopHint", "left"), 400 / 2 - 337 / 2);
    // Five steps of 5 bring the strip from -63 to -38, still on its way down.
    for (int i = 0; i < 5; ++i) b.tick("frmMain", "tmTopHint");
    b.closeBox("frmProbe");
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "top"), -38) << "it goes on where it was";
    // The strip keeps the dialog's 32 here; a new message centres it for the page.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "left"), 400 / 2 - 337 / 2) << "without being centred again";
    // The 26 ticks of a full run less the five already spent on the dialog.
    EXPECT_EQ(runBanner(b, "frmMain").size(), 21u);
    page(b).ShowTopHint("下一条", page(b));
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    // Here the page's width of 927 counts: 463 - 168 = 295.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "left"), 927 / 2 - 337 / 2);
    EXPECT_EQ(runBanner(b, "frmMain").size(), 26u);
}

TEST_F(MainPageTest, ClockIsWrittenAtCreationAndOnEveryTick) {
    auto& b = open();
    const std::string first = b.text("frmMain", "lbTime");
    EXPECT_NE(first.find("年"), std::string::npos);
    EXPECT_EQ(b.prop("frmMain", "tmSYS", "interval"), 1000);
    EXPECT_TRUE(b.timerEnabled("frmMain", "tmSYS"));
    // Emptied on the server, so the weekday found below must have been written by the tick.
    page(b).lbTime.setText("");
    b.tick("frmMain", "tmSYS");
    EXPECT_NE(b.text("frmMain", "lbTime").find("星期"), std::string::npos);
}

TEST_F(MainPageTest, SignedInAndSignedOutLayouts) {
    addFile("mine.txt", "doc", "alice", false, "2019-07-18 10:45:25");
    auto& b = open();
    for (const char* name : {"btnDel", "btnUpload", "btnMyFile", "btnShare", "btnPlayUrlSet"})
        EXPECT_FALSE(b.visible("frmMain", name)) << name;
    EXPECT_EQ(b.text("frmMain", "lbLogin"), "登录");
    EXPECT_EQ(b.text("frmMain", "lbUser"), "注册新用户");
    // With the button for the own files hidden, this one moves up; it goes down to 166 when both
    // are shown.
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "top"), 96);

    signInAs(b, "alice");
    for (const char* name : {"btnDel", "btnUpload", "btnMyFile", "btnShare", "btnPlayUrlSet"})
        EXPECT_TRUE(b.visible("frmMain", name)) << name;
    EXPECT_EQ(b.text("frmMain", "lbLogin"), "注销");
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "top"), 166);
    EXPECT_EQ(titles(b), std::vector<std::string>{"mine.txt"}) << "signing in shows the own files";
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "您好，alice！\n点击[公共资源]可以查看全部共享的资源");

    // The same label signs in and out, depending on the state; its text changes with it.
    b.click("frmMain", "lbLogin");  // sign out
    EXPECT_EQ(module(b).sUserName, "");
    EXPECT_EQ(b.text("frmMain", "lbLogin"), "登录");
    EXPECT_EQ(b.text("frmMain", "lbUser"), "注册新用户");
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "已注销登录");
    EXPECT_EQ(page(b).sShareFilter, store::Scope::Public);
    // The only row is unshared, so returning to the public scope leaves nothing to list.
    EXPECT_TRUE(titles(b).empty());
    EXPECT_FALSE(b.visible("frmMain", "btnMyFile"));
    EXPECT_EQ(b.prop("frmMain", "btnPubFile", "top"), 96);
}

TEST_F(MainPageTest, CommandStateFollowsTheSelectedRow) {
    struct Case {
        const char* name;
        const char* user;      // signed-in name, "" for nobody
        const char* owner;
        bool shared;
        const char* type;
        const char* resName;
        const char* playUrl;
        // What the page should offer for the row. Deleting and sharing are enabled or disabled,
        // while downloading and viewing are shown or hidden.
        bool delEnabled, downloadVisible, shareEnabled;
        const char* shareCaption;
        bool viewVisible;
    };
    // The rules behind the table: delete and share need the owner to equal the signed-in name
    // exactly, so "Alice" is not "alice". Download needs a stored name. View is offered for music
    // in any case and for a video just when it has a play URL. The share caption follows the row's
    // flag, even where the button is disabled.
    const Case cases[] = {
        {"signed out, other's shared doc", "", "bob", true, "doc", "a.pdf", "", false, true, false, "取消<br>共享", false},
        {"own unshared doc", "alice", "alice", false, "doc", "a.pdf", "", true, true, true, "设为<br>共享", false},
        {"other owner's row", "alice", "bob", true, "doc", "a.pdf", "", false, true, false, "取消<br>共享", false},
        {"owner differs in case", "alice", "Alice", true, "doc", "a.pdf", "", false, true, false, "取消<br>共享", false},
        {"music row", "", "bob", true, "music", "s.mp3", "", false, true, false, "取消<br>共享", true},
        {"music without stored name", "", "bob", true, "music", "", "", false, false, false, "取消<br>共享", true},
        {"video link", "", "bob", true, "video", "", "mms://h/video/x", false, false, false, "取消<br>共享", true},
        {"video link without URL", "", "bob", true, "video", "", "", false, false, false, "取消<br>共享", false},
        {"uploaded video", "", "bob", true, "video", "v.mp4", "", false, true, false, "取消<br>共享", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->open();  // the fixture's own connection
        addFile("row", c.type, c.owner, c.shared, "2019-07-18 10:45:25", "1", c.resName, c.playUrl);
        // An empty user name means a visitor's session; each case gets a page of its own either
        // way.
        auto& b = *c.user ? signedIn(c.user) : open();
        page(b).sCurType = c.type;
        // An unshared row appears only among its owner's files, so that case needs the own scope;
        // the shared rows are looked up in the public one.
        page(b).sShareFilter = c.owner == std::string(c.user) && !c.shared ? store::Scope::Own : store::Scope::Public;
        // Category and scope were set directly, without the buttons that would list again, so the
        // list has to be refreshed here. The click after it carries the result to the browser.
        page(b).RefreshList();
        b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
        ASSERT_EQ(titles(b).size(), 1u);
        EXPECT_EQ(b.enabled("frmMain", "btnDel"), c.delEnabled);
        EXPECT_EQ(b.visible("frmMain", "btnDownload"), c.downloadVisible);
        EXPECT_EQ(b.enabled("frmMain", "btnShare"), c.shareEnabled);
        EXPECT_EQ(b.text("frmMain", "btnShare"), c.shareCaption);
        EXPECT_EQ(b.visible("frmMain", "btnView"), c.viewVisible);
        // Clears the table so that the next case lists exactly one row, and the empty list checked
        // after the loop is really empty.
        db_->lease().sql() << "delete from tbFile";
    }
    // An empty list: nothing to download, delete, share or play.
    auto& b = open();
    EXPECT_TRUE(titles(b).empty());
    EXPECT_FALSE(b.visible("frmMain", "btnDownload"));
    EXPECT_FALSE(b.visible("frmMain", "btnView"));
    EXPECT_FALSE(b.enabled("frmMain", "btnDel"));
    EXPECT_EQ(b.text("frmMain", "btnShare"), "设为<br>共享");
}

TEST_F(MainPageTest, SelectingAnotherRowRecomputesTheCommands) {
    addFile("song.mp3", "music", "bob", true, "2019-07-18 10:45:25", "1", "s.mp3");
    // A video link without a URL. It is the newer of the two videos, so it is listed first and
    // selected at the start, which leaves the view button hidden.
    addFile("link", "video", "bob", true, "2019-07-18 10:45:26", "", "", "");
    auto& b = open();
    page(b).sCurType = "video";
    // Two seconds older than the other link, so it takes the second place, and it has a URL to
    // play.
    addFile("clip", "video", "bob", true, "2019-07-18 10:45:24", "", "", "mms://host/video/clip");
    page(b).RefreshList();
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    ASSERT_EQ(titles(b), (std::vector<std::string>{"link", "clip"}));
    EXPECT_FALSE(b.visible("frmMain", "btnView"));
    b.clickRow("frmMain", "grid", 1);
    // A click in the browser also moves the current row on the server, which the commands are
    // computed from.
    EXPECT_EQ(page(b).qry.current().titleName, "clip");
    EXPECT_TRUE(b.visible("frmMain", "btnView"));
}

TEST_F(MainPageTest, ExitEndsTheSessionWithItsPage) {
    auto& b = open();
    // Copied now, because the session is looked up by it after it has ended.
    const std::string id = b.session().id();
    b.click("frmMain", "lbExit");
    // Leaving replaces the page with a plain closing document instead of updating the form.
    ASSERT_TRUE(b.document.has_value());
    EXPECT_NE(b.document->find("已安全退出，欢迎再次使用"), std::string::npos);
    EXPECT_NE(b.document->find("点击这里访问Tovra"), std::string::npos);
    // Three seconds ahead is enough for a session ended by the user; there is no need to wait for
    // one that is merely idle.
    app_->reap(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    EXPECT_EQ(app_->findSession(id), nullptr);
}

TEST_F(MainPageTest, ScreenMasksCoverThePageWhileTheHeaderLabelsAreHandled) {
    auto& b = open();
    // A mask is tied to its label by the control's id, so the two must be compared on the same
    // page.
    EXPECT_EQ(b.prop("frmMain", "sm_login", "trigger"), page(b).lbLogin.id());
    EXPECT_EQ(b.prop("frmMain", "sm_login", "target"), 0);
    EXPECT_EQ(b.prop("frmMain", "sm_login", "text"), "页面载入中");
    EXPECT_EQ(b.prop("frmMain", "smReg", "trigger"), page(b).lbUser.id());
    EXPECT_EQ(b.prop("frmMain", "smReg", "text"), "页面载入中");
}

TEST_F(MainPageTest, AMissingDatabaseIsReportedAndTheNextListingReconnects) {
    // The fixture's own connection is closed before its file is moved; it is not used again in
    // this test.
    db_.reset();
    std::filesystem::rename(root_ / "db.mdb", root_ / "away.mdb");
    auto& b = open();
    ASSERT_EQ(b.alerts.size(), 1u) << "the first listing reports the database error";
    // The text is the database library's own message for a file it cannot open.
    EXPECT_NE(b.alerts[0]["text"].get<std::string>().find("unable to open"), std::string::npos);
    std::filesystem::rename(root_ / "away.mdb", root_ / "db.mdb");
    b.click("frmMain", "btnFltPic");
    // Still the one alert from before: the listing found the file again without a new session or a
    // restart.
    EXPECT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(page(b).sCurType, "pic");
}

TEST_F(MainPageTest, TwoSessionsOfOneUserKeepTheirOwnState) {
    addFile("a.pdf", "doc", "alice", true, "2019-07-18 10:45:25");
    auto& first = open();
    auto& second = open();
    // Signing in and changing the category happen in the first session after both are open, so
    // state shared between them would show in the second.
    signInAs(first, "alice");
    first.click("frmMain", "btnFltPic");
    EXPECT_EQ(module(second).sUserName, "");
    EXPECT_EQ(page(second).sCurType, "doc");
    EXPECT_EQ(titles(second), std::vector<std::string>{"a.pdf"});
}

}  // namespace
