// The layer through the fake browser, with the demo forms as the application.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "demo/demo_forms.hpp"
#include "ui/test_driver.hpp"

using ui::testing::FakeBrowser;

namespace {

// Answers write their texts directly; they must be the bytes the JSON library would write.
TEST(JsonText, AStringIsWrittenAsTheLibraryWritesIt) {
    // Besides the usual escapes, the list holds byte runs that are not valid UTF-8: a truncated
    // sequence, a lone 0xff, overlong forms, an encoded surrogate and a value above U+10FFFF. The
    // control-character entry passes its length, 9, because its leading NUL would otherwise end
    // the literal at once. "a\xff" and "b" are separate literals, since a hex escape would swallow
    // the b as another digit.
    std::vector<std::string> texts = {
        "", "12:00:01", "a\"b\\c/d", std::string("\0\x01\b\t\n\f\r\x1f\x7f", 9), "下载 é 😀",
        "\xe4\xb8", "a\xff" "b", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf中",
    };
    // The fixed seed gives the same 2000 strings on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int n = 0; n < 2000; ++n) {
        std::string bytes(random() % 12, '\0');
        // About a quarter of the bytes fall in 0x80 to 0xff and the rest in 0x00 to 0x7f, so
        // broken multi-byte sequences turn up next to plain text and control characters. Lengths
        // run from 0 to 11.
        for (char& c : bytes) c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x80 : random() % 0x80);
        texts.push_back(std::move(bytes));
    }
    for (const std::string& t : texts) {
        // Starting from "x" rather than from an empty string shows that the function appends and
        // leaves what is already there.
        std::string out = "x";
        ui::appendJsonString(out, t);
        EXPECT_EQ(out, "x" + ui::jsonText(ui::Json(t))) << ::testing::PrintToString(t);
    }
}

TEST(JsonText, ChangedPropertiesAreWrittenAsTheirJsonValue) {
    ui::Properties props;
    props.setInt(ui::Prop::left, -3);
    props.setFlag(ui::Prop::visible, false);
    props.setFlag(ui::Prop::border, true);
    props.setText(ui::Prop::formBorder, "sizeable");  // the same key as border: the later one counts
    props.setText(ui::Prop::caption, "时间 \"12:00\"\n");
    props.setText(ui::Prop::text, "\xff");
    props.setInt(ui::Prop::anchors, 5);
    props.setFont(ui::Prop::font, ui::Font{"宋体", 12, true});
    props.setList(ui::Prop::rows, ui::Json::array({ui::Json::array({"a", "b"})}));
    // One bit for each property set above; a mask then picks which of them are written.
    const std::uint64_t all = props.presentMask();
    // The masks cover the edges: everything, nothing, border without the later formBorder that
    // shares its key (once alone, once among the rest), and caption together with top, which was
    // not set here. toJson with the same mask is the reference for the directly written text.
    for (std::uint64_t mask : {all, std::uint64_t{0}, ui::Properties::bit(ui::Prop::border), all & ~ui::Properties::bit(ui::Prop::formBorder),
                               ui::Properties::bit(ui::Prop::caption) | ui::Properties::bit(ui::Prop::top)}) {
        std::string out;
        props.appendJson(out, mask);
        EXPECT_EQ(out, ui::jsonText(props.toJson(mask))) << mask;
    }
}

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes that run at the same time out of each other's
        // folders.
        root_ = std::filesystem::temp_directory_path() / ("ui-layer-" + std::to_string(std::random_device{}()));
        app_ = demo::makeDemoApplication(root_);
        browser_ = std::make_unique<FakeBrowser>(*app_);
    }
    void TearDown() override {
        // Teardown runs against the order of SetUp: the fake browser was built on the application,
        // so it goes first, and the folder handed to the application is removed last.
        browser_.reset();
        app_.reset();
        std::filesystem::remove_all(root_);
    }
    demo::DemoModule& module() { return browser_->session().module<demo::DemoModule>(); }
    // The cast is unchecked. It holds because the demo application's main form is a TfrmDemo; a
    // fixture with another main form must not reuse this helper.
    demo::TfrmDemo& page() { return static_cast<demo::TfrmDemo&>(browser_->session().mainForm()); }
    // Compares whole log entries, not parts of them: count("fresh:") matches an entry that ends at
    // the colon and not one with text after it.
    long count(const std::string& entry) { return std::count(module().log.begin(), module().log.end(), entry); }

    std::filesystem::path root_;
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<FakeBrowser> browser_;
};

// Counts the "set" operations in an answer that address one control, so a test can tell whether
// the server sent that control's properties back.
int setOpsFor(const ui::Json& answer, int id) {
    int n = 0;
    for (const auto& op : answer["changes"])
        if (op["op"] == "set" && op["id"] == id) ++n;
    return n;
}

TEST_F(LayerTest, PageIsDescribedWholeAndActivatedOnceWhenFirstShown) {
    auto& b = *browser_;
    EXPECT_TRUE(b.formShown("frmDemo"));
    EXPECT_EQ(b.text("frmDemo", "btnHello"), "问好");
    EXPECT_EQ(b.prop("frmDemo", "edName", "placeholder"), "请输入名字");
    EXPECT_EQ(b.text("frmDemo", "edName"), "") << "a placeholder is never the value";
    EXPECT_EQ(count("page activated"), 1);
    // A dialog comes and goes; the page is not activated again.
    b.click("frmDemo", "btnDialog");
    b.closeBox("frmDemoDialog");
    EXPECT_EQ(count("page activated"), 1);
    // The form's own counter must agree with the module's log, so an activation that reached just
    // one of the two would show.
    EXPECT_EQ(page().activations, 1);
}

TEST_F(LayerTest, ValuesAreAppliedBeforeTheHandlerAndNotEchoed) {
    auto& b = *browser_;
    b.type("frmDemo", "edName", "张三 <i>");
    // Sent with send rather than click because the test needs the raw answer. The greeting can
    // contain the typed name only if the value reached the edit before the handler read it.
    ui::Json answer = b.send({{"type", "click"}, {"id", page().btnHello.id()}});
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "你好，张三 <i>");
    EXPECT_EQ(setOpsFor(answer, page().edName.id()), 0) << "the typed text is not sent back";
}

TEST_F(LayerTest, AnAnswerCarriesOnlyWhatChanged) {
    auto& b = *browser_;
    b.click("frmDemo", "btnHello");
    // The name is unchanged, so the handler sets the label to the text it already has, and setting
    // an equal value must not count as a change.
    ui::Json again = b.send({{"type", "click"}, {"id", page().btnHello.id()}});
    EXPECT_TRUE(again["changes"].empty()) << again.dump();
}

TEST_F(LayerTest, ARepeatedSeqGetsTheKeptAnswerWithoutRunningTwice) {
    auto& b = *browser_;
    b.click("frmDemo", "btnDialog");
    b.click("frmDemoDialog", "btnOk");
    ASSERT_EQ(count("ok:来自页面"), 1);
    const ui::Json first = b.send({{"type", "click"}, {"id", page().btnUpload.id()}});
    // Sends the last request again under its old sequence number. An equal answer and an unchanged
    // log count together show that the kept answer was returned and no handler ran again.
    const ui::Json retried = b.resendLast();
    EXPECT_EQ(first, retried);
    EXPECT_EQ(count("ok:来自页面"), 1);
    // A request that skips a number is refused.
    EXPECT_THROW(b.session().handle(ui::testing::clickRequest(b.session().id(), b.seq() + 2, page().btnHello)), ui::ProtocolError);
}

TEST_F(LayerTest, ClosedDialogIsDiscardedAndTheNextOneStartsFromItsDesign) {
    auto& b = *browser_;
    b.click("frmDemo", "btnDialog");
    ASSERT_TRUE(b.formShown("frmDemoDialog"));
    EXPECT_EQ(b.frontForm(), "frmDemoDialog");
    EXPECT_EQ(b.text("frmDemoDialog", "edNote"), "来自页面") << "what the opener sets after opening is shown";
    EXPECT_EQ(b.text("frmDemoDialog", "lbInfo"), "activated 1");
    b.type("frmDemoDialog", "edNote", "typed");
    b.closeBox("frmDemoDialog");
    EXPECT_FALSE(b.hasForm("frmDemoDialog")) << "a closed dialog is removed from the browser";
    // The session has let go of the dialog as well, not just the browser.
    EXPECT_EQ(b.session().existingDialog<demo::TfrmDemoDialog>(), nullptr);
    EXPECT_EQ(count("dialog closed"), 1);

    b.click("frmDemo", "btnDialogTwice");
    EXPECT_EQ(count("fresh:"), 1) << "asking again in the same request builds a new dialog";
    EXPECT_EQ(b.text("frmDemoDialog", "edNote"), "");
    EXPECT_EQ(b.text("frmDemoDialog", "lbInfo"), "activated 1");
}

TEST_F(LayerTest, ConfirmationAnswersRunTheCallbackWithTheAskingForm) {
    struct Case {
        const char* answer;
        const char* shown;
    };
    // The three answers run one after another in the same session, so each round has to put back
    // what the next one checks.
    for (const Case c : {Case{"yes", "frmDemo:yes"}, Case{"no", "frmDemo:no"}, Case{"closed", "frmDemo:closed"}}) {
        auto& b = *browser_;
        b.type("frmDemo", "edName", "<b>x</b>");
        b.click("frmDemo", "btnAsk");
        ASSERT_EQ(b.confirms.size(), 1u);
        // A copy, because the box leaves the fake's list once it is answered; the size check above
        // relies on that in the second and third rounds.
        const auto box = b.confirms.front();
        EXPECT_EQ(box["title"], "Confirm");
        EXPECT_EQ(box["icon"], "question");
        // The typed markup arrives escaped, while the line break between question and name is a
        // real tag.
        EXPECT_EQ(box["html"], "确定吗？<br>&lt;b&gt;x&lt;/b&gt;");
        EXPECT_EQ(b.text("frmDemo", "lbOut"), "") << "asking does not wait for the answer";
        b.answer(c.answer);
        EXPECT_EQ(b.text("frmDemo", "lbOut"), c.shown);
        // This changes the label on the server outside any request, so the browser learns of it
        // with the next answer. The upload click below serves as that request, and cancelUpload
        // then closes the window it opened. Without the reset, the next round would find the old
        // answer in the label where it expects an empty text.
        page().lbOut.setText("");
        b.send({{"type", "click"}, {"id", page().btnUpload.id()}});  // flush
        b.cancelUpload("frmDemo", "upFile");
    }
    // An answer to a box that is no longer pending runs nothing.
    ui::Json stale = browser_->send({{"type", "confirm"}, {"box", 1}, {"answer", "yes"}});
    EXPECT_TRUE(stale["changes"].empty());
}

TEST_F(LayerTest, AnExceptionInAHandlerBecomesAnAlertAndTheSessionGoesOn) {
    auto& b = *browser_;
    b.click("frmDemo", "btnFail");
    ASSERT_EQ(b.alerts.size(), 1u);
    // The alert carries the message as plain text, with its angle brackets unescaped.
    EXPECT_EQ(b.alerts[0]["text"], "出错了：<不是标记>");
    b.click("frmDemo", "btnHello");
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "你好，");
}

TEST_F(LayerTest, EventsOfHiddenOrDisabledControlsAreIgnored) {
    auto& b = *browser_;
    page().btnHello.setVisible(false);
    b.send({{"type", "click"}, {"id", page().btnHello.id()}});
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "");
    // Made visible again first, so that in the next step being disabled is the one reason left to
    // ignore the click.
    page().btnHello.setVisible(true);
    page().btnHello.setEnabled(false);
    b.send({{"type", "click"}, {"id", page().btnHello.id()}});
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "");
    // Disabled through its container.
    page().plBanner.setEnabled(false);
    // The label itself stays enabled and has a handler that would change its text, so an unchanged
    // text can come only from the disabled panel around it.
    page().lbBanner.onClick = [](ui::Control& c) { static_cast<ui::Label&>(c).setText("clicked"); };
    b.send({{"type", "click"}, {"id", page().lbBanner.id()}});
    EXPECT_EQ(b.text("frmDemo", "lbBanner"), "");
}

TEST_F(LayerTest, TimerTicksUntilItsHandlerStopsItAndLateTicksAreDropped) {
    auto& b = *browser_;
    EXPECT_FALSE(b.timerEnabled("frmDemo", "tmTick"));
    b.click("frmDemo", "btnStart");
    EXPECT_EQ(b.prop("frmDemo", "tmTick", "interval"), 100);
    EXPECT_EQ(b.tickUntilStopped("frmDemo", "tmTick"), 5);
    EXPECT_EQ(b.text("frmDemo", "lbCount"), "5");
    b.send({{"type", "timer"}, {"id", page().tmTick.id()}});  // a tick that was already on its way
    // Reads the server's own label, which would show a sixth count even if no answer carried it to
    // the browser.
    EXPECT_EQ(page().lbCount.text(), "5");
    EXPECT_NE(b.prop("frmDemo", "htmlBox", "html").get<std::string>().find("<script>"), std::string::npos);
}

TEST_F(LayerTest, AControlShownInADialogReturnsToItsFormWhenTheDialogGoes) {
    auto& b = *browser_;
    b.click("frmDemo", "btnMove");
    EXPECT_EQ(b.text("frmDemoDialog", "lbBanner"), "over the dialog") << "children move with their panel";
    // The fake throws when a form has no such control, so this shows that the panel left the page
    // and was not copied.
    EXPECT_THROW(b.control("frmDemo", "plBanner"), std::out_of_range);
    b.closeBox("frmDemoDialog");
    EXPECT_EQ(b.control("frmDemo", "plBanner").parent, page().id());
    EXPECT_EQ(b.text("frmDemo", "lbBanner"), "over the dialog");
    // The server's parent link is checked as well as the browser's, since the two trees are kept
    // separately.
    EXPECT_EQ(page().plBanner.parent(), &page());
}

TEST_F(LayerTest, GridSelectionIsAppliedBeforeTheCellClickHandler) {
    auto& b = *browser_;
    EXPECT_EQ(b.prop("frmDemo", "grid", "rows")[0][0], "<b>a</b>");
    b.dblclickRow("frmDemo", "grid", 2);
    EXPECT_EQ(page().grid.selected(), 2);
    // The handler writes the selected row, so "row 2" appears only if the selection was applied
    // before it ran.
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "row 2");
    EXPECT_EQ(module().log.back(), "dblclick");
    // A double click logs a cell click first and the double click last.
    EXPECT_EQ(module().log[module().log.size() - 2], "cellclick");
}

TEST_F(LayerTest, UploadIsAcceptedOnlyWhileItsWindowIsOpen) {
    auto& b = *browser_;
    EXPECT_THROW(b.session().uploads().beginUpload(page().upFile.id(), "x.txt"), ui::ProtocolError);
    b.click("frmDemo", "btnUpload");
    ASSERT_EQ(b.prop("frmDemo", "upFile", "open"), true);
    // One upload at a time per window; one that ends without a file frees the window.
    auto first = b.session().uploads().beginUpload(page().upFile.id(), "first.txt");
    EXPECT_THROW(b.session().uploads().beginUpload(page().upFile.id(), "second.txt"), ui::UploadBusy);
    // Abandoning the ticket is what allows the upload further down; while a ticket is held,
    // another beginUpload for the same window throws UploadBusy.
    b.session().uploads().abandonUpload(first);
    EXPECT_EQ(b.prop("frmDemo", "upFile", "title"), "资源上传");
    b.upload("frmDemo", "upFile", "报告.PDF", std::string(1000, 'x'));
    EXPECT_EQ(b.text("frmDemo", "lbOut"), "got 报告.PDF 1000");
    EXPECT_EQ(b.prop("frmDemo", "upFile", "open"), false);
    // Drops the nine-character prefix of the log entry, which leaves the path of the stored file.
    // A change to that log text must change this number too.
    const std::string path = module().log.back().substr(9);
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    EXPECT_THROW(b.session().uploads().beginUpload(page().upFile.id(), "x.txt"), ui::ProtocolError) << "window closed again";

    // The session's temporary folder goes with the session. Other local users cannot look in,
    // and its name tells nothing of the session id.
    const auto folder = b.session().uploads().tempFolder();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(folder.string().find(b.session().id()), std::string::npos);
    // The fake goes first so that it no longer uses the session, and the reap is given a time a
    // year ahead, past any lifetime a session has here.
    browser_.reset();
    app_->reap(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(LayerTest, UploadNameKeepsNeitherAFolderPartNorControlCharacters) {
    struct Case {
        const char* sent;
        const char* kept;
    };
    // Removing one character can bring the bytes around it together as a new control character. In
    // "a\xc2\x01\x85.txt", dropping 01 leaves c2 85, itself a control, so a single pass over the
    // name would not do. The last case guards the other side: c2 a0 and c2 a9 share the lead byte
    // c2 but are ordinary characters and stay.
    const Case cases[] = {
        {"C:\\Users\\a\\报告.doc", "报告.doc"},
        {"../../etc/passwd", "passwd"},
        {"dir/sub\\x.txt", "x.txt"},
        {"a\nb\x01\x7f.txt", "ab.txt"},
        {"a\xc2\x85" "b\xc2\x9b.txt", "ab.txt"},                // C1: next line, control sequence introducer
        {"a\xc2\x01\x85.txt", "a.txt"},                         // a C0 between the two bytes of a C1
        {"a\xc2\xc2\x85\x85.txt", "a.txt"},                      // a C1 around another
        {"caf\xc3\xa9\xc2\xa0\xc2\xa9.txt", "caf\xc3\xa9\xc2\xa0\xc2\xa9.txt"},  // é, no-break space, © stay
    };
    browser_->click("frmDemo", "btnUpload");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const auto ticket = browser_->session().uploads().beginUpload(page().upFile.id(), c.sent);
        EXPECT_EQ(ticket.fileName, c.kept);
        browser_->session().uploads().abandonUpload(ticket);  // a window takes one upload at a time
    }
}

TEST_F(LayerTest, EndedSessionShowsItsEndPageThenBecomesInvalid) {
    auto& b = *browser_;
    // Copied now, because the id is still needed after the session is gone.
    const std::string id = b.session().id();
    b.click("frmDemo", "btnEnd");
    ASSERT_TRUE(b.document.has_value());
    EXPECT_EQ(*b.document, "<p class=end>再见</p><a href=\"/\">again</a>");
    // Within its grace the session answers with its end page and runs nothing.
    auto session = app_->findSession(id);
    ASSERT_NE(session, nullptr);
    EXPECT_NE(session->handle(ui::testing::clickRequest(id, b.seq() + 1, page().btnHello)).find("再见"), std::string::npos);
    session.reset();
    // Three seconds lies just past the grace of an ended session, so exactly this one is reaped.
    EXPECT_EQ(app_->reap(std::chrono::steady_clock::now() + std::chrono::seconds(3)), 1u);
    EXPECT_EQ(app_->findSession(id), nullptr);
    EXPECT_NE(app_->invalidSessionAnswer(9).find("<p class=invalid>欢迎您再次使用</p>"), std::string::npos);
}

// Whoever opened a dialog hears of its closing once, with its result, after the dialog's own
// close handler; a dialog closed twice tells only once.
TEST_F(LayerTest, AClosingDialogReportsItsResultToItsOpener) {
    struct Case {
        const char* how;
        ui::ModalResult result;
    };
    for (const Case c : {Case{"btnOk", ui::ModalResult::Ok}, Case{"close box", ui::ModalResult::Cancel}}) {
        browser_->click("frmDemo", "btnDialog");
        auto& dialog = *browser_->session().existingDialog<demo::TfrmDemoDialog>();
        std::vector<std::string> heard;
        // The callback captures locals of this round by reference, so the dialog has to close
        // before the round ends, as it does below.
        dialog.onClosed = [&](ui::Form& sender, ui::ModalResult r) {
            heard.push_back(sender.name() + (r == c.result ? " as expected" : " with another result"));
            // At this moment the newest log entry must be the dialog's own "dialog closed", which
            // proves that its close handler ran before the opener heard.
            heard.push_back(module().log.back());
            // Closing again from inside the callback must not report a second time; if it did,
            // heard would hold more than its two entries.
            sender.close(ui::ModalResult::Ok);
        };
        if (c.result == ui::ModalResult::Ok)
            browser_->click("frmDemoDialog", "btnOk");
        else
            browser_->closeBox("frmDemoDialog");
        EXPECT_EQ(heard, (std::vector<std::string>{"frmDemoDialog as expected", "dialog closed"})) << c.how;
        EXPECT_FALSE(browser_->hasForm("frmDemoDialog")) << c.how;
    }
}

// What the browser sends for an edit is kept up to its bound, cut at a character's edge; the
// session goes on.
TEST_F(LayerTest, AnEditKeepsAtMostItsBound) {
    constexpr std::size_t kBytes = ui::Edit::kMaxTextBytes;
    const std::string han = "\xE5\xAE\xB6";          // 家, three bytes
    const std::string emoji = "\xF0\x9F\x98\x80";   // four bytes
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* what;
        int maxLength;  // 0: none set
        std::string sent;
        std::string kept;
    };
    // Two limits apply: a fixed one in bytes and maxLength in characters. With maxLength 3, five
    // three-byte characters are cut to three, which is nine bytes. For the byte limit, kBytes - 1
    // letters leave room for one byte, so a three-byte character after them is dropped whole
    // rather than split.
    const Case cases[] = {
        {"within the bound", 0, "abc", "abc"},
        {"one byte over", 0, std::string(kBytes + 1, 'x'), std::string(kBytes, 'x')},
        {"a megabyte", 0, std::string(1 << 20, 'y'), std::string(kBytes, 'y')},
        {"a character across the bound stays out whole", 0, std::string(kBytes - 1, 'a') + han,
         std::string(kBytes - 1, 'a')},
        {"four-byte characters", 0, repeat(emoji, kBytes), repeat(emoji, kBytes / 4)},
        {"characters, not bytes", 3, repeat(han, 5), repeat(han, 3)},
        {"exactly the length", 10, "0123456789", "0123456789"},
        {"past the length", 10, "0123456789ab", "0123456789"},
        {"bytes that are no UTF-8 count one each", 2, "\xFF\xFE\xFD", "\xFF\xFE"},
    };
    for (const Case& c : cases) {
        // Set before the typing, so the limit is in force when the value arrives; 0 also clears
        // the limit left by an earlier case.
        page().edName.setMaxLength(c.maxLength);
        browser_->type("frmDemo", "edName", c.sent);
        browser_->click("frmDemo", "btnHello");
        EXPECT_EQ(page().edName.text(), c.kept) << c.what;
        EXPECT_EQ(browser_->prop("frmDemo", "edName", "maxLength"), c.maxLength) << "the browser's field is told";
        // rfind with position 0 tests for a prefix, since what follows the greeting differs from
        // case to case.
        EXPECT_EQ(browser_->text("frmDemo", "lbOut").rfind("你好，", 0), 0u) << c.what << ": the session goes on";
    }
}

TEST_F(LayerTest, QuestionsNotAnsweredAreKeptUpToABound) {
    const auto boxes = ui::Session::kMaxPendingConfirms;
    // Asks four times as many questions as the session keeps, so three quarters of the boxes the
    // fake still shows are unknown to the session.
    for (std::size_t i = 0; i < boxes * 4; ++i) browser_->click("frmDemo", "btnAsk");
    EXPECT_EQ(browser_->session().pendingConfirms(), boxes);
    // The oldest were forgotten: their answers run nothing; the last ones still run.
    const std::string before = browser_->text("frmDemo", "lbOut");
    browser_->answer("yes");
    EXPECT_EQ(browser_->text("frmDemo", "lbOut"), before);
    while (browser_->confirms.size() > 1) browser_->answer("no");
    // The one box left is the newest, which is still pending, so its callback runs and writes the
    // label.
    browser_->answer("yes");
    EXPECT_EQ(browser_->text("frmDemo", "lbOut"), "frmDemo:yes");
    EXPECT_EQ(browser_->session().pendingConfirms(), 0u);
}

TEST(LayerTemplates, PlaceholdersAreReplacedAndTheMessageEscaped) {
    // The message placeholder stands twice and both places must be filled, each with the escaped
    // text.
    EXPECT_EQ(ui::fillTemplate("<p>[###message###]</p><a href=\"[###url###]\">[###message###]</a>", "a<b>&", "/"),
              "<p>a&lt;b&gt;&amp;</p><a href=\"/\">a&lt;b&gt;&amp;</a>");
}

TEST(LayerStart, AFailureWhileBuildingThePageIsReported) {
    const auto root = std::filesystem::temp_directory_path() / "ui-layer-fail";
    // The last argument builds the main form and throws, standing in for a page that fails during
    // construction.
    ui::Application app(
        demo::demoSettings(root), [](ui::Session&) { return std::make_unique<demo::DemoModule>(); },
        [](ui::Session&) -> std::unique_ptr<ui::Form> { throw std::runtime_error("数据库<坏了>"); });
    EXPECT_THROW(app.startSession(), std::runtime_error);
    // The failed start leaves no half-built session in the table, where it would take up a place.
    EXPECT_EQ(app.sessionCount(), 0u);
    EXPECT_EQ(app.exceptionPage("数据库<坏了>"), "<p class=exception>数据库&lt;坏了&gt;</p>");
    std::filesystem::remove_all(root);
}

}  // namespace
