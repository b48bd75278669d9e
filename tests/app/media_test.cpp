// The music preview and the video links through the fake browser.
#include "app/PlayMusic.hpp"
#include "app/PlayUrl.hpp"
#include "app/PlayUrlEd.hpp"
#include "app/app_fixture.hpp"

using ui::testing::FakeBrowser;

namespace {

// Drives the page through a fake browser to check three things: playing a stored music row,
// launching a video link, and adding or changing links in the editor. A test seeds rows with
// addFile, opens the page signed out with open() or as a user with signedIn(), clicks controls by
// form and control name, then checks the forms, the grid or the database. The play button acts by
// the category being listed, so tests choose a filter before they play. The URL check at the end
// needs no page and runs without the fixture.
class MediaTest : public AppTest {
protected:
    // Reads the database directly rather than the grid, so a test can tell what was written from
    // what the page happens to show.
    std::vector<store::FileRow> videos(const std::string& owner) {
        return store::listFiles(*db_, "video", store::Scope::Own, owner);
    }
};

TEST_F(MediaTest, PlayingAMusicRowFillsThePlayerTemplate) {
    // The title holds markup and differs from the stored name on purpose: the player's src must
    // use the stored name, while the visible line must use the title with its markup escaped.
    addFile("<b>夜曲</b> & co.mp3", "music", "bob", true, "2019-07-18 10:45:25", "5", "20190718104525123.mp3");
    auto& b = open();
    b.click("frmMain", "btnFltMusic");
    b.dblclickRow("frmMain", "grid", 0);  // a double click plays, as the play button does
    ASSERT_TRUE(b.formShown("frmPlayMusic"));
    EXPECT_EQ(b.form("frmPlayMusic").props["modal"], false) << "the page stays usable";
    EXPECT_EQ(b.form("frmPlayMusic").props["caption"], "音乐试听");
    EXPECT_EQ(b.text("frmPlayMusic", "BitBtn1"), "不想听了");
    EXPECT_TRUE(b.enabled("frmPlayMusic", "htmlPlayer"));
    const std::string html = b.prop("frmPlayMusic", "htmlPlayer", "html");
    EXPECT_NE(html.find("<audio preload=\"auto\" autoplay src=\"files/music/20190718104525123.mp3\"></audio>"),
              std::string::npos);
    EXPECT_NE(html.find("<p>试听曲目：&lt;b&gt;夜曲&lt;/b&gt; &amp; co.mp3</p>"), std::string::npos);
    // No opening marker may be left behind, which shows that every placeholder in the template was
    // filled.
    EXPECT_EQ(html.find("[#@"), std::string::npos);
    // These pieces of the template's own script and style must survive the filling unchanged; the
    // needle is printed because all of them share one expectation.
    for (const char* needle : {"<script src=\"../audiojs/audio.js\"></script>", "audiojs.events.ready", "css: false",
                               "markup: false", "'error-messageZ'", "<title>Test 2 - audio.js</title>",
                               "url(\"../audiojs/player-graphics.gif\") -2px -91px"})
        EXPECT_NE(html.find(needle), std::string::npos) << needle;
    b.click("frmPlayMusic", "BitBtn1");
    EXPECT_FALSE(b.hasForm("frmPlayMusic"));
}

TEST_F(MediaTest, ASecondPlayReplacesTheFirstFromTheTemplate) {
    // This row is one second newer than the next, and the list runs newest first, so one.mp3 is
    // row 0 and two.mp3 is row 1.
    addFile("one.mp3", "music", "bob", true, "2019-07-18 10:45:26", "5", "1.mp3");
    addFile("two.mp3", "music", "bob", true, "2019-07-18 10:45:25", "5", "2.mp3");
    auto& b = open();
    b.click("frmMain", "btnFltMusic");
    b.click("frmMain", "btnView");
    // The id is copied now because the second play replaces this form, and the two ids are
    // compared afterwards.
    const int first = b.form("frmPlayMusic").id;
    b.clickRow("frmMain", "grid", 1);
    b.click("frmMain", "btnView");
    EXPECT_NE(b.form("frmPlayMusic").id, first) << "a new preview from the design";
    const std::string html = b.prop("frmPlayMusic", "htmlPlayer", "html");
    EXPECT_NE(html.find("src=\"files/music/2.mp3\""), std::string::npos);
    // Fails if the second play filled in or appended to the first one's HTML instead of starting
    // from the template. The title one.mp3 does not contain this text, so only the stored name can
    // match.
    EXPECT_EQ(html.find("1.mp3"), std::string::npos);
    EXPECT_NE(html.find("试听曲目：two.mp3"), std::string::npos);
    // A row without its stored file opens the preview all the same; the player shows the error.
    addFile("missing.mp3", "music", "bob", true, "2019-07-19 10:45:25", "5", "missing.mp3");
    // Lists again so that the row just added is in the grid; its later date sorts it ahead of the
    // other two.
    b.click("frmMain", "btnFltMusic");
    b.click("frmMain", "btnView");
    EXPECT_TRUE(b.formShown("frmPlayMusic"));
}

TEST_F(MediaTest, PlayInOtherCategoriesDoesNothing) {
    addFile("a.pdf", "doc", "bob", true, "2019-07-18 10:45:25");
    auto& b = open();
    // Shown by hand, so that what stops the play is the doc category and not a hidden button.
    page(b).btnView.setVisible(true);
    b.click("frmMain", "btnView");
    EXPECT_FALSE(b.hasForm("frmPlayMusic"));
    EXPECT_FALSE(b.hasForm("frmPlayUrl"));
}

TEST_F(MediaTest, EditorAddsALinkThatShowsInTheCurrentList) {
    auto& b = signedIn("alice");
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "btnMMS_ADD");
    ASSERT_TRUE(b.formShown("frmPlayUrlEd"));
    EXPECT_FALSE(b.visible("frmMain", "plMenu"));
    EXPECT_EQ(b.form("frmPlayUrlEd").props["caption"], "新增视频点播");
    // Adding starts from a default address, whereas modifying loads the selected row's own.
    EXPECT_EQ(b.text("frmPlayUrlEd", "edPlayURL"), "mms://127.0.0.1/video/");
    EXPECT_EQ(b.prop("frmPlayUrlEd", "edPlayURL", "tabOrder"), 0);
    EXPECT_EQ(b.prop("frmPlayUrlEd", "edVideoName", "tabOrder"), 1);
    b.type("frmPlayUrlEd", "edVideoName", "开学典礼");
    b.type("frmPlayUrlEd", "edPlayURL", "mms://media/video/k.wmv");
    b.click("frmPlayUrlEd", "BitBtn1");
    EXPECT_FALSE(b.hasForm("frmPlayUrlEd"));
    const auto rows = videos("alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].titleName, "开学典礼");
    EXPECT_EQ(rows[0].playUrl, "mms://media/video/k.wmv");
    // A link has no stored file, so its stored name and size stay empty, and it starts out
    // unshared.
    EXPECT_EQ(rows[0].resName, "");
    EXPECT_EQ(rows[0].size, "");
    EXPECT_FALSE(rows[0].isShare);
    EXPECT_EQ(page(b).sCurType, "doc");
    EXPECT_EQ(titles(b), std::vector<std::string>{"开学典礼"}) << "shown in the doc list until the next listing";
    EXPECT_TRUE(b.visible("frmMain", "btnView"));
    b.click("frmMain", "btnView");  // play acts by the category shown: nothing
    EXPECT_FALSE(b.hasForm("frmPlayUrl"));
}

TEST_F(MediaTest, AnEmptyNameWritesNothingAndTheBannerFinishesOnThePage) {
    auto& b = signedIn("alice");
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "btnMMS_ADD");
    b.click("frmPlayUrlEd", "BitBtn1");
    EXPECT_FALSE(b.hasForm("frmPlayUrlEd")) << "the save button always closes the editor";
    EXPECT_TRUE(videos("alice").empty());
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "视频名称不能为空");
    // Each half is truncated before the subtraction: 312 - 168 = 144.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "left"), 625 / 2 - 337 / 2);
    EXPECT_EQ(b.tickUntilStopped("frmMain", "tmTopHint"), 26);
    // Starts the banner a second time and clicks elsewhere while it runs. The same 26 ticks show
    // that it restarts from the beginning and that the click neither shortens nor prolongs it.
    page(b).ShowTopHint("later", page(b));
    b.send({{"type", "click"}, {"id", page(b).lbTitle.id()}});
    EXPECT_EQ(b.tickUntilStopped("frmMain", "tmTopHint"), 26);
}

TEST_F(MediaTest, EditorModifiesOnlyTheUsersOwnRow) {
    const auto mine = addFile("old name", "video", "alice", false, "2019-07-18 10:45:25", "", "", "mms://a/video/1");
    const auto theirs = addFile("theirs", "video", "bob", true, "2019-07-18 10:45:26", "", "", "mms://b/video/2");
    auto& b = signedIn("alice");
    b.click("frmMain", "btnFltVideo");
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "btnMMS_Mod");
    EXPECT_EQ(b.text("frmPlayUrlEd", "edVideoName"), "old name");
    EXPECT_EQ(b.text("frmPlayUrlEd", "edPlayURL"), "mms://a/video/1");
    b.type("frmPlayUrlEd", "edVideoName", "new name");
    // Unlike an empty name, an empty address is accepted; the row is saved and merely loses its
    // play button.
    b.type("frmPlayUrlEd", "edPlayURL", "");
    b.click("frmPlayUrlEd", "BitBtn1");
    EXPECT_EQ(videos("alice").at(0).titleName, "new name");
    // The same id shows that the row was updated in place, not deleted and inserted anew.
    EXPECT_EQ(videos("alice").at(0).id, mine);
    EXPECT_EQ(titles(b), std::vector<std::string>{"new name"});
    EXPECT_EQ(b.prop("frmMain", "grid", "selected"), 0);
    EXPECT_FALSE(b.visible("frmMain", "btnView")) << "an empty URL is not offered for play";
    // Another user's shared row, selected in the public list: nothing is written.
    b.click("frmMain", "btnPubFile");
    ASSERT_EQ(titles(b), std::vector<std::string>{"theirs"});
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "btnMMS_Mod");
    b.type("frmPlayUrlEd", "edVideoName", "hijacked");
    b.type("frmPlayUrlEd", "edPlayURL", "javascript:alert(1)");
    b.click("frmPlayUrlEd", "BitBtn1");
    // Read back under the owner's name, since the page alone could not show that the stored row
    // kept its id, title and link.
    const auto bobs = videos("bob");
    EXPECT_EQ(bobs.at(0).id, theirs);
    EXPECT_EQ(bobs.at(0).titleName, "theirs");
    EXPECT_EQ(bobs.at(0).playUrl, "mms://b/video/2");
}

TEST_F(MediaTest, EditorWithAnEmptyListOrSignedOutChangesNothing) {
    auto& b = signedIn("alice");
    b.click("frmMain", "btnFltVideo");
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "btnMMS_Mod");
    // With no row selected the editor still opens, but blank; saving then has no row to update and
    // must not insert one.
    EXPECT_EQ(b.text("frmPlayUrlEd", "edVideoName"), "");
    EXPECT_EQ(b.text("frmPlayUrlEd", "edPlayURL"), "");
    b.type("frmPlayUrlEd", "edVideoName", "x");
    b.click("frmPlayUrlEd", "BitBtn1");
    EXPECT_TRUE(videos("alice").empty());
    // Signing out leaves the menu open; its items then write and show nothing.
    b.click("frmMain", "btnPlayUrlSet");
    b.click("frmMain", "lbLogin");
    ASSERT_TRUE(b.visible("frmMain", "plMenu"));
    // Clears any text left by the earlier saves, so the last check sees only what the signed-out
    // save shows.
    page(b).TopHint.lbTopHint.setText("");
    b.click("frmMain", "btnMMS_ADD");
    b.type("frmPlayUrlEd", "edVideoName", "anonymous");
    b.click("frmPlayUrlEd", "BitBtn1");
    EXPECT_TRUE(videos("").empty());
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "");
}

TEST_F(MediaTest, TheLauncherOpensTheLinkAndClosesItselfWhenActivated) {
    addFile("直播", "video", "bob", true, "2019-07-18 10:45:25", "", "", "mms://media/video/live");
    auto& b = open();
    b.click("frmMain", "btnFltVideo");
    // Sent as a raw event to keep the answer: the launcher is already closed when the call
    // returns, so its address can be seen only in the changes listed there.
    const ui::Json opened = b.send({{"type", "click"}, {"id", page(b).btnView.id()}});
    // The answer that opens the launcher carries the address; its activation then closes it.
    bool sawFrame = false;
    for (const auto& op : opened["changes"])
        if (op["op"] == "form" && op["name"] == "frmPlayUrl") {
            EXPECT_EQ(op["props"]["modal"], true);
            for (const auto& c : op["controls"])
                if (c["name"] == "urlMMS") {
                    sawFrame = true;
                    EXPECT_EQ(c["props"]["url"], "mms://media/video/live");
                    EXPECT_EQ(c["props"]["enabled"], true);
                }
        }
    // Without this flag the loop would pass even if no launcher or frame had been in the answer.
    EXPECT_TRUE(sawFrame);
    EXPECT_FALSE(b.hasForm("frmPlayUrl")) << "closed on its first activation";
}

TEST(MediaLaunch, ScriptSchemesNeverReachTheFrame) {
    struct Case {
        const char* url;
        bool launchable;
    };
    // The scheme is matched without regard to case, and leading blanks, a tab inside the word or a
    // control character must not disguise it. An address with no scheme, or with nothing before
    // the colon, is refused too. In "\x01javascript:x" the escape ends before the j, which is not
    // a hex digit.
    for (const Case c : {Case{"mms://host/video/a.wmv", true}, Case{"MMS://host/v", true}, Case{"rtsp://h/x", true},
                         Case{"https://h/x.mp4", true}, Case{"javascript:alert(1)", false},
                         Case{"  JavaScript:alert(1)", false}, Case{"java\tscript:alert(1)", false},
                         Case{"\x01javascript:x", false}, Case{"data:text/html,<script>x</script>", false},
                         Case{"vbscript:msgbox", false}, Case{"file:///etc/passwd", false}, Case{"", false},
                         Case{"relative/path", false}, Case{":nothing", false}})
        EXPECT_EQ(IsLaunchableUrl(c.url), c.launchable) << c.url;
}

TEST_F(MediaTest, AScriptUrlIsNotLaunched) {
    addFile("evil", "video", "bob", true, "2019-07-18 10:45:25", "", "", "javascript:alert(document.cookie)");
    auto& b = open();
    b.click("frmMain", "btnFltVideo");
    const ui::Json answer = b.send({{"type", "click"}, {"id", page(b).btnView.id()}});
    // Searches the whole answer, so the address may not be sent even in a disabled or hidden
    // control.
    EXPECT_EQ(answer.dump().find("javascript:"), std::string::npos);
    EXPECT_FALSE(b.hasForm("frmPlayUrl"));
}

}  // namespace
