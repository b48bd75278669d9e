// The login and registration dialogs through the fake browser.
#include <thread>

#include <soci/soci.h>

#include "app/Login.hpp"
#include "app/Reg.hpp"
#include "app/app_fixture.hpp"
#include "store/password.hpp"

using ui::testing::FakeBrowser;

namespace {

// Drives the two dialogs as a user would, by typing, clicking and ticking timers. The helpers
// check nothing themselves, so a test reads the banner, the dialog's presence or the module's
// sUserName afterwards.
class AccountsTest : public AppTest {
protected:
    // The server's sign-in throttle reads this clock; it only moves when a test moves it.
    void SetUp() override {
        AppTest::SetUp();
        // The application goes before the server that made it is replaced. The old server's
        // options are read while the new one is being built, before the assignment destroys the
        // old one.
        app_.reset();
        server_ = std::make_unique<TServerModule>(server_->options(), [this] { return now_; });
        app_ = server_->makeApplication();
    }
    // The server's clock function captures the fixture and reads this field at each call, so
    // adding to it moves the server's time without building a new server.
    SignInThrottle::Clock::time_point now_{};

    // The password column gets the given string as it is, so a test chooses between a hash and
    // clear text by what it passes.
    void addUser(const std::string& name, const std::string& stored) { store::insertUser(*db_, name, stored); }
    // Returns with the slide finished, so a test that wants to watch the slide has to click the
    // label itself. The address is what the sign-in throttle counts by.
    FakeBrowser& openLogin(const std::string& address = {}) {
        auto& b = open(address);
        b.click("frmMain", "lbLogin");
        b.tickUntilStopped("frmLogin", "tmRun");
        return b;
    }
    FakeBrowser& openReg(const std::string& address = {}) {
        auto& b = open(address);
        b.click("frmMain", "lbUser");
        b.tickUntilStopped("frmReg", "tmRun");
        return b;
    }
    // Needs an open login dialog. A refusal leaves the dialog there for another call, but a
    // success closes it, so signing in again needs a fresh openLogin.
    void signIn(FakeBrowser& b, const std::string& name, const std::string& password) {
        b.type("frmLogin", "edUser", name);
        b.type("frmLogin", "edPSW", password);
        b.click("frmLogin", "lbLogin");
    }
    // The two passwords are separate arguments so that a test can make them differ. Acceptance
    // replaces this dialog with the login dialog.
    void registerAs(FakeBrowser& b, const std::string& name, const std::string& p1, const std::string& p2) {
        b.type("frmReg", "edUser", name);
        b.type("frmReg", "edPSW", p1);
        b.type("frmReg", "edPSW2", p2);
        b.click("frmReg", "lbReg");
    }
};

TEST_F(AccountsTest, LoginCardSlidesDownWithItsFieldsThenStops) {
    auto& b = open();
    b.click("frmMain", "lbLogin");
    ASSERT_TRUE(b.formShown("frmLogin"));
    EXPECT_EQ(b.form("frmLogin").props["modal"], true);
    EXPECT_EQ(b.form("frmLogin").props["caption"], "用户登录");
    // The card starts 531 above its resting place at 0 and moves 40 a tick, so the first tick
    // leaves it at -491.
    EXPECT_EQ(b.prop("frmLogin", "imgLogin", "top"), -531);
    EXPECT_EQ(b.prop("frmLogin", "edUser", "placeholder"), "请输入用户名");
    EXPECT_EQ(b.prop("frmLogin", "edPSW", "password"), true);
    EXPECT_EQ(b.focused, static_cast<TfrmLogin&>(*b.session().existingDialog<TfrmLogin>()).edUser.id());
    std::vector<int> cards, users;
    // Positions are read after each tick, so the tick that stops the timer is recorded as well.
    while (b.timerEnabled("frmLogin", "tmRun")) {
        b.tick("frmLogin", "tmRun");
        cards.push_back(b.prop("frmLogin", "imgLogin", "top"));
        users.push_back(b.prop("frmLogin", "edUser", "top"));
    }
    std::vector<int> expected;
    // Gives thirteen values, from -491 to -11; another full step would overshoot to 29, which is
    // why the next one is cut to 0.
    for (int top = -491; top < 0; top += 40) expected.push_back(top);
    expected.push_back(0);  // the fourteenth step is clamped
    expected.push_back(0);  // the next tick finds it in place and stops the timer
    EXPECT_EQ(cards, expected);
    // The field keeps a fixed offset of 531 - 220 = 311 from the card's top: -180 after the first
    // tick, and 311 once the card rests at 0.
    EXPECT_EQ(users.front(), -491 + 531 - 220);
    EXPECT_EQ(b.prop("frmLogin", "edUser", "top"), 311);
    EXPECT_EQ(b.prop("frmLogin", "edPSW", "top"), 361);
    EXPECT_EQ(b.prop("frmLogin", "lbLogin", "top"), 471);
    // A second activation runs one more tick, which stops the timer again.
    b.send({{"type", "activate"}, {"id", b.form("frmLogin").id}});
    EXPECT_EQ(b.tickUntilStopped("frmLogin", "tmRun"), 1);
}

// A wrong password and an unknown name get the same banner, so the answer does not tell which
// names exist. The failures here stay below the five that the throttle lets pass, so the correct
// sign-in at the end is not made to wait.
TEST_F(AccountsTest, SignInRefusalsAndSuccess) {
    addUser("alice", store::hashPassword("s3cret"));
    auto& b = openLogin();
    struct Case {
        const char* name;
        const char* password;
        const char* banner;
    };
    // The last case differs from the stored name in its capital letter and its trailing space, and
    // must not find the account.
    for (const Case c : {Case{"", "s3cret", "请输入用户名后再登录。"}, Case{"alice", "wrong", "用户名或密码无效！"},
                         Case{"nobody", "s3cret", "用户名或密码无效！"}, Case{"Alice ", "s3cret", "用户名或密码无效！"}}) {
        signIn(b, c.name, c.password);
        EXPECT_EQ(b.text("frmLogin", "lbTopHint"), c.banner) << c.name;
        EXPECT_TRUE(b.formShown("frmLogin"));
        EXPECT_EQ(b.text("frmLogin", "edUser"), c.name) << "the fields stay as they are";
    }
    signIn(b, "alice", "s3cret");
    // Success shows in several places at once: the dialog goes, the module holds the name, and the
    // main page changes its labels, its filter and its upload button.
    EXPECT_FALSE(b.hasForm("frmLogin"));
    EXPECT_EQ(module(b).sUserName, "alice");
    EXPECT_EQ(b.text("frmMain", "lbUser"), "alice");
    EXPECT_EQ(b.text("frmMain", "lbLogin"), "注销");
    EXPECT_EQ(page(b).sShareFilter, store::Scope::Own);
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "您好，alice！\n点击[公共资源]可以查看全部共享的资源");
    EXPECT_TRUE(b.visible("frmMain", "btnUpload"));
}

TEST_F(AccountsTest, AnEmptyNameIsRefusedWithoutTouchingTheDatabase) {
    // Without a database every statement reports its error, so an access would show.
    db_.reset();
    // The fixture's own connection is given up first, then the file is removed, before a page is
    // opened on the missing database.
    std::filesystem::remove(root_ / "db.mdb");
    auto& b = open();
    // This one alert is the baseline; the later counts have meaning only relative to it.
    ASSERT_EQ(b.alerts.size(), 1u) << "the first listing";
    b.click("frmMain", "lbLogin");
    signIn(b, "", "x");
    EXPECT_EQ(b.alerts.size(), 1u) << "no database access";
    EXPECT_EQ(b.text("frmLogin", "lbTopHint"), "请输入用户名后再登录。");
    // The counter-check: the same steps with a name do raise an alert, which proves that the
    // unchanged count above would have revealed a look-up.
    signIn(b, "alice", "x");
    EXPECT_EQ(b.alerts.size(), 2u) << "a name is looked up";
}

TEST_F(AccountsTest, PasswordKeptInTheClearIsComparedThenReplacedByItsHash) {
    addUser("old", "plain-pw");
    // The empty password is stored as its hash, not as an empty column.
    addUser("blank", store::hashPassword(""));
    auto& b = openLogin();
    // Differs from the stored text only in the case of its last letter. The failed attempt must
    // also leave the stored text unhashed, which the row read afterwards shows.
    signIn(b, "old", "plain-pW");
    EXPECT_EQ(b.text("frmLogin", "lbTopHint"), "用户名或密码无效！");
    EXPECT_EQ(store::findUsers(*db_, "old")[0].password, "plain-pw");
    signIn(b, "old", "plain-pw");
    EXPECT_EQ(module(b).sUserName, "old");
    const std::string stored = store::findUsers(*db_, "old")[0].password;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the string begins with this prefix.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_TRUE(store::verifyPassword(stored, "plain-pw").ok);
    // An account with an empty password signs in with an empty field.
    auto& other = openLogin();
    signIn(other, "blank", "");
    EXPECT_EQ(module(other).sUserName, "blank");
}

TEST_F(AccountsTest, ClosingTheLoginWhileItsBannerRunsLeavesTheBannerOnThePage) {
    auto& b = openLogin();
    signIn(b, "", "");
    // The banner seen in the dialog is moved by the main page's timer, so these ticks go to
    // frmMain even while the login is open.
    for (int i = 0; i < 4; ++i) b.tick("frmMain", "tmTopHint");
    b.closeBox("frmLogin");
    EXPECT_FALSE(b.hasForm("frmLogin"));
    EXPECT_EQ(b.text("frmMain", "lbTopHint"), "请输入用户名后再登录。");
    // Four ticks in, the panel is still part of the way through its movement; closing the dialog
    // must hand it over there rather than restart or drop it.
    EXPECT_EQ(b.prop("frmMain", "plTopHint", "top"), -43);
    // A count above zero shows that the timer was still running after the dialog had gone, and
    // that it does come to an end.
    EXPECT_GT(b.tickUntilStopped("frmMain", "tmTopHint"), 0);
    // The next login dialog starts from its design.
    b.click("frmMain", "lbLogin");
    EXPECT_EQ(b.text("frmLogin", "edUser"), "");
    // Neither the text typed before nor the finished slide carries over from the closed dialog.
    EXPECT_EQ(b.prop("frmLogin", "imgLogin", "top"), -531);
}

// Each row isolates one step of the order of checks: look-up of the name, then the empty name,
// then the comparison of the passwords.
TEST_F(AccountsTest, RegistrationRefusalsInTheirOrder) {
    addUser("taken", store::hashPassword("x"));
    struct Case {
        const char* name;
        const char* p1;
        const char* p2;
        const char* banner;
    };
    // The first row breaks two rules at once, a taken name and differing passwords, and the banner
    // tells which check came first. The rows with hint texts show that a password field holding
    // its own hint does not match an ordinary entry in the other field.
    const Case cases[] = {
        {"taken", "a", "b", "该用户名已被他人使用，请更换"},  // the name is looked up first
        {"", "a", "a", "请填写用户名，长度<10个字符"},
        {"bob", "a", "b", "两次输入的密码不相同，请重新输入"},
        {"bob", "a", "", "两次输入的密码不相同，请重新输入"},
        {"bob", "", "a", "两次输入的密码不相同，请重新输入"},
        {"bob", "请输入密码", "x", "两次输入的密码不相同，请重新输入"},   // first typed as its hint: not filled
        {"bob", "x", "请再次输入密码", "两次输入的密码不相同，请重新输入"},  // second typed as its hint
        {"bob", "请输入密码", "", "两次输入的密码不相同，请重新输入"},
    };
    auto& b = openReg();
    // One dialog serves all the rows, since a refusal leaves it open and the next call overwrites
    // its three fields.
    for (const Case& c : cases) {
        registerAs(b, c.name, c.p1, c.p2);
        EXPECT_EQ(b.text("frmReg", "lbTopHint"), c.banner) << c.name << "/" << c.p1 << "/" << c.p2;
        EXPECT_TRUE(b.formShown("frmReg"));
    }
    // None of the refused attempts for this name may have left a row behind.
    EXPECT_TRUE(store::findUsers(*db_, "bob").empty());
    // An account with an empty name that exists is reported as taken.
    addUser("", store::hashPassword("x"));
    // The second row's entry again, now with another banner: the look-up finds the empty name
    // before the check for emptiness is reached.
    registerAs(b, "", "a", "a");
    EXPECT_EQ(b.text("frmReg", "lbTopHint"), "该用户名已被他人使用，请更换");
}

TEST_F(AccountsTest, AcceptedEntriesAddTheAccountAndOpenTheLogin) {
    struct Case {
        const char* name;
        const char* p1;
        const char* p2;
        const char* password;  // what the account signs in with
    };
    // Two empty fields agree and make an account with an empty password. In the last case the
    // texts differ but each is its field's own hint, so both count as not filled; the account then
    // signs in with the first field's text.
    for (const Case c : {Case{"carol", "pw1", "pw1", "pw1"}, Case{"dave", "", "", ""},
                         Case{"erin", "请输入密码", "请再次输入密码", "请输入密码"}}) {
        auto& b = openReg();
        registerAs(b, c.name, c.p1, c.p2);
        EXPECT_FALSE(b.hasForm("frmReg")) << c.name;
        ASSERT_TRUE(b.formShown("frmLogin")) << c.name;
        EXPECT_EQ(b.text("frmLogin", "lbTopHint"), "注册成功，请登录");
        // The login dialog that opens still needs the password, so registration alone leaves the
        // session without a user.
        EXPECT_EQ(module(b).sUserName, "") << "not signed in automatically";
        const auto rows = store::findUsers(*db_, c.name);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].password.rfind("$argon2id$", 0), 0u);
        b.tickUntilStopped("frmLogin", "tmRun");
        // Signing in with the expected password proves which text was hashed, something the stored
        // prefix alone cannot show.
        signIn(b, c.name, c.password);
        EXPECT_EQ(module(b).sUserName, c.name);
    }
}

TEST_F(AccountsTest, RegistrationSlidesInAndFitsThePage) {
    auto& b = open();
    b.resize(1000, 500);
    b.click("frmMain", "lbUser");
    // The page is 500 high, too low for the dialog's own 572 plus its title bar, so the dialog is
    // cut down to fit.
    EXPECT_EQ(b.form("frmReg").props["windowHeight"], 494);
    // The mask names the control it covers by id, so it has to match the id of the button in this
    // very dialog.
    EXPECT_EQ(b.prop("frmReg", "ScreenMask1", "target"), b.control("frmReg", "lbReg").id);
    EXPECT_EQ(b.prop("frmReg", "ScreenMask1", "text"), "注册中...");
    // The same fifteen ticks as the login card takes: fourteen that move and one that stops the
    // timer.
    EXPECT_EQ(b.tickUntilStopped("frmReg", "tmRun"), 15);
    EXPECT_EQ(b.prop("frmReg", "edUser", "top"), 311);
    EXPECT_EQ(b.prop("frmReg", "edPSW", "top"), 351);
    EXPECT_EQ(b.prop("frmReg", "edPSW2", "top"), 391);
    EXPECT_EQ(b.prop("frmReg", "lbReg", "top"), 471);
    // A tall window keeps the dialog's own height.
    b.closeBox("frmReg");
    b.resize(1000, 900);
    b.click("frmMain", "lbUser");
    // At 900 the page has room for the full 572 plus the title bar, so no cut applies.
    EXPECT_EQ(b.form("frmReg").props["windowHeight"], 572 + ui::Form::kTitleBarHeight);
}

TEST_F(AccountsTest, TheUserNameLabelDoesNothingWhileSignedIn) {
    addUser("alice", store::hashPassword("pw"));
    auto& b = openLogin();
    signIn(b, "alice", "pw");
    // The same click opens the registration when nobody is signed in, as openReg relies on.
    b.click("frmMain", "lbUser");
    EXPECT_FALSE(b.hasForm("frmReg"));
}

TEST_F(AccountsTest, ANameRegisteredMeanwhileInAnotherSessionIsRefused) {
    // Both dialogs are open before either registers, so a check made when the dialog opens would
    // miss the other's name; it has to run at the click.
    auto& first = openReg();
    auto& second = openReg();
    registerAs(second, "frank", "a", "a");
    ASSERT_EQ(store::findUsers(*db_, "frank").size(), 1u);
    registerAs(first, "frank", "b", "b");
    EXPECT_EQ(first.text("frmReg", "lbTopHint"), "该用户名已被他人使用，请更换");
    // Still one row, the one made by the second session.
    EXPECT_EQ(store::findUsers(*db_, "frank").size(), 1u);
}

// The name is free when looked up and taken at the insert (another server's registration in
// between, played here by a trigger whose row the refused statement takes back with it): the
// unique index refuses the insert, and the user sees the taken-name banner, not a database error.
TEST_F(AccountsTest, ANameTakenBetweenTheLookUpAndTheInsertIsReportedAsTaken) {
    // The trigger fires as the application's own insert begins, after its look-up has found the
    // name free. The condition limits it to this one name, so other inserts into the table are
    // unaffected.
    db_->run([](soci::session& s) {
        s << "CREATE TRIGGER tRace BEFORE INSERT ON tbUser WHEN NEW.FUser = 'race' AND "
             "NOT EXISTS (SELECT 1 FROM tbUser WHERE FUser = 'race') "
             "BEGIN INSERT INTO tbUser (FUser, FPSW) VALUES ('race', 'elsewhere'); END";
    });
    auto& b = openReg();
    registerAs(b, "race", "a", "a");
    EXPECT_EQ(b.text("frmReg", "lbTopHint"), "该用户名已被他人使用，请更换");
    // The banner alone is not enough: an error that was shown first and then translated would
    // leave an alert here.
    EXPECT_TRUE(b.alerts.empty()) << "no database error is shown";
    EXPECT_TRUE(b.formShown("frmReg"));
    EXPECT_EQ(module(b).sUserName, "");
}

TEST_F(AccountsTest, TwoSessionsOfOneUserKeepSeparateSignIns) {
    addUser("alice", store::hashPassword("pw"));
    auto& first = openLogin();
    signIn(first, "alice", "pw");
    // Opened after the first session signed in, so a sign-in shared between sessions would show
    // here at once.
    auto& second = open();
    EXPECT_EQ(module(second).sUserName, "");
    EXPECT_EQ(second.text("frmMain", "lbLogin"), "登录");
    first.click("frmMain", "lbLogin");  // signs out the first only
    EXPECT_EQ(module(first).sUserName, "");
    EXPECT_EQ(first.text("frmMain", "lbTopHint"), "已注销登录");
}

TEST_F(AccountsTest, RepeatedFailuresFromOneAddressMakeItWait) {
    addUser("alice", store::hashPassword("pw"));
    const char* kWait = "登录失败次数过多，请稍后再试";
    auto& guesser = openLogin("192.0.2.7");
    // Five failures are let through whatever the names: three for alice, one for nobody and one
    // for bob. How they are split matters for the end of this test.
    for (const char* name : {"alice", "alice", "nobody", "alice", "bob"}) {
        signIn(guesser, name, "guess");
        ASSERT_EQ(guesser.text("frmLogin", "lbTopHint"), "用户名或密码无效！") << name;
    }
    signIn(guesser, "alice", "pw");
    EXPECT_EQ(guesser.text("frmLogin", "lbTopHint"), kWait) << "even the right password waits";
    EXPECT_EQ(module(guesser).sUserName, "");
    // Counted by address, not by name: alice signs in from elsewhere meanwhile.
    auto& elsewhere = openLogin("198.51.100.1");
    signIn(elsewhere, "alice", "pw");
    EXPECT_EQ(module(elsewhere).sUserName, "alice");
    // The first delay is one second. This try is therefore checked, fails, and makes the next
    // delay two seconds.
    now_ += std::chrono::seconds(1);
    signIn(guesser, "alice", "guess");
    EXPECT_EQ(guesser.text("frmLogin", "lbTopHint"), "用户名或密码无效！");
    now_ += std::chrono::seconds(1);
    // Only one of the two seconds has passed. This refused try does not start the delay anew, or
    // the sign-in one second later would be refused too.
    signIn(guesser, "alice", "pw");
    EXPECT_EQ(guesser.text("frmLogin", "lbTopHint"), kWait) << "the delay has doubled";
    now_ += std::chrono::seconds(1);
    signIn(guesser, "alice", "pw");
    EXPECT_EQ(module(guesser).sUserName, "alice");
    // The success forgot alice's failures there, not the others': another browser there has
    // three tries left.
    auto& next = openLogin("192.0.2.7");
    // Alice's four failures are forgotten, while those of nobody and bob remain: two of five used,
    // so three more are checked and the fourth has to wait.
    for (int i = 0; i < 3; ++i) {
        signIn(next, "carol", "guess");
        EXPECT_EQ(next.text("frmLogin", "lbTopHint"), "用户名或密码无效！") << i;
    }
    signIn(next, "carol", "guess");
    EXPECT_EQ(next.text("frmLogin", "lbTopHint"), kWait);
}

// Four guesses at the victim, a sign-in to the guesser's own account, and again: the own
// sign-ins free none of the guesses.
TEST_F(AccountsTest, SigningInToOnesOwnAccountFreesNoGuessesAtAnothers) {
    addUser("victim", store::hashPassword("secret"));
    addUser("mallory", store::hashPassword("mine"));
    int guesses = 0;
    // Round by round the count goes to 4, 5 and 6. The first round stays under the limit; in the
    // later ones a single guess is checked and the next one meets the wait.
    for (int round = 0; round < 3; ++round) {
        auto& b = openLogin("192.0.2.66");
        for (int i = 0; i < 4; ++i, ++guesses) {
            signIn(b, "victim", "guess" + std::to_string(guesses));
            // Leaving here skips the increment, so a try that the throttle turned away is not
            // counted as a guess.
            if (b.text("frmLogin", "lbTopHint") != "用户名或密码无效！") break;
        }
        signIn(b, "mallory", "mine");
        // The clock stands still within a round, and thirty seconds outlast the delay reached so
        // far, so each new round gets one more guess checked.
        now_ += std::chrono::seconds(30);
    }
    EXPECT_EQ(guesses, 6) << "five free guesses, then one a round";
    auto& b = openLogin("192.0.2.66");
    signIn(b, "victim", "guess");
    // The guess just before used up the try that the pause had earned, so even the right password
    // is refused.
    signIn(b, "victim", "secret");
    EXPECT_EQ(b.text("frmLogin", "lbTopHint"), "登录失败次数过多，请稍后再试") << "the guesses are still counted";
}

// Many people behind one address at once. Every hash finds a place in the queue whatever the
// machine's cores, so what refuses is only the throttle or the registration budget under test.
class OneAddressTest : public AccountsTest {
protected:
    // 64 places exceed the largest burst below, forty clicks at once.
    void configure(TServerModule::Options& o) override { o.queuedHashes = 64; }
};

// An office behind one address in the morning: twenty correct sign-ins at once all succeed,
// even after a few mistypes there.
TEST_F(OneAddressTest, TwentyCorrectSignInsAtOnceFromOneAddressAllSucceed) {
    constexpr int kStaff = 20;
    std::vector<FakeBrowser*> staff;
    // All dialogs are opened and filled in beforehand on the test's own thread, which leaves just
    // the final clicks to run at the same time.
    for (int i = 0; i < kStaff; ++i) {
        addUser("staff" + std::to_string(i), store::hashPassword("pw" + std::to_string(i)));
        staff.push_back(&openLogin("203.0.113.10"));
        staff.back()->type("frmLogin", "edUser", "staff" + std::to_string(i));
        staff.back()->type("frmLogin", "edPSW", "pw" + std::to_string(i));
    }
    // Two failures under two names at the shared address; their password fields are then typed
    // again so that all twenty hold the right one.
    signIn(*staff[0], "staff0", "typo");
    signIn(*staff[1], "staff1", "typo");
    staff[0]->type("frmLogin", "edPSW", "pw0");
    staff[1]->type("frmLogin", "edPSW", "pw1");
    for (FakeBrowser* b : staff) b->throughEventQueue = true;
    ui::testing::IoThreads io(*app_);
    std::vector<std::thread> clicks;
    // The pointer is captured by value, because the loop variable changes before the thread may
    // have run.
    for (FakeBrowser* b : staff) clicks.emplace_back([b] { b->click("frmLogin", "lbLogin"); });
    // The results are read after the joins, so no click is still under way when the names are
    // compared.
    for (auto& t : clicks) t.join();
    for (int i = 0; i < kStaff; ++i) EXPECT_EQ(module(*staff[i]).sUserName, "staff" + std::to_string(i));
}

TEST_F(OneAddressTest, RegistrationsFromOneAddressAreBoundedWhileAnotherPageTicks) {
    constexpr int kFlood = 40;
    std::vector<FakeBrowser*> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(&openReg("203.0.113.99"));
        flood.back()->type("frmReg", "edUser", "junk" + std::to_string(i));
        flood.back()->type("frmReg", "edPSW", "a");
        flood.back()->type("frmReg", "edPSW2", "a");
        flood.back()->throughEventQueue = true;
    }
    auto& ticker = open("198.51.100.7");
    ticker.throughEventQueue = true;
    ui::testing::IoThreads io(*app_);
    std::vector<std::thread> clicks;
    for (FakeBrowser* b : flood) clicks.emplace_back([b] { b->click("frmReg", "lbReg"); });
    // Sent while the flood's clicks may still be waiting for their hashes; the other page must get
    // its time all the same.
    ticker.tick("frmMain", "tmSYS");
    EXPECT_FALSE(ticker.text("frmMain", "lbTime").empty());
    for (auto& t : clicks) t.join();
    int made = 0, refused = 0;
    // Which twenty get through depends on the threads' timing, so the test counts accounts and
    // refusals instead of expecting particular names.
    for (int i = 0; i < kFlood; ++i) {
        made += store::findUsers(*db_, "junk" + std::to_string(i)).size();
        // An accepted registration has closed its dialog, so the form is looked for before its
        // banner is read.
        refused += flood[i]->hasForm("frmReg") && flood[i]->text("frmReg", "lbTopHint") == "注册次数过多，请稍后再试";
    }
    EXPECT_EQ(made, 20);
    // Together the two counts cover all forty, so no click ended in some other banner or without
    // an answer.
    EXPECT_EQ(refused, kFlood - 20);
    // Another address registers; an hour later the first may again.
    auto& other = openReg("198.51.100.7");
    registerAs(other, "honest", "pw", "pw");
    EXPECT_EQ(store::findUsers(*db_, "honest").size(), 1u);
    // The clock field has no lock of its own; it is moved after the flood's threads have been
    // joined.
    now_ += std::chrono::hours(1);
    auto& later = openReg("203.0.113.99");
    registerAs(later, "later", "pw", "pw");
    EXPECT_EQ(store::findUsers(*db_, "later").size(), 1u);
}

// The registration budget is the server's setting, given on its command line.
TEST_F(AccountsTest, TheRegistrationsPerAddressComeFromTheCommandLine) {
    // Zero, a word and a negative number are all refused while the options are parsed, before any
    // server is built from them.
    for (const char* bad : {"0", "two", "-3"}) {
        const char* argv[] = {"netdisk-server", "--registrations-per-address", bad};
        EXPECT_THROW(TServerModule::parseOptions(3, const_cast<char**>(argv)), std::invalid_argument) << bad;
    }
    const char* argv[] = {"netdisk-server", "--registrations-per-address", "2"};
    TServerModule::Options o = TServerModule::parseOptions(3, const_cast<char**>(argv));
    // The parsed options know nothing of the fixture's folder and database. Both are copied while
    // the old server still exists, so the new one works on the same data as db_.
    o.root = server_->options().root;
    o.database = server_->options().database;
    o.accessLog = false;
    // Browsers go first, then the application, then the server, so that nothing outlives what it
    // was made from.
    browsers_.clear();
    app_.reset();
    server_ = std::make_unique<TServerModule>(o, [this] { return now_; });
    app_ = server_->makeApplication();
    // With a budget of two, the third name from the same address must be the one refused.
    for (const char* name : {"first", "second", "third"}) {
        auto& b = openReg("203.0.113.5");
        registerAs(b, name, "pw", "pw");
    }
    EXPECT_EQ(store::findUsers(*db_, "second").size(), 1u);
    EXPECT_TRUE(store::findUsers(*db_, "third").empty());
    // The browser opened last is the one that tried the third name.
    EXPECT_EQ(browsers_.back()->text("frmReg", "lbTopHint"), "注册次数过多，请稍后再试");
}

// However much a client sends, the dialogs' edits keep their bounds and the session goes on.
TEST_F(AccountsTest, TheDialogsEditsKeepTheirBounds) {
    const std::string huge(1 << 20, 'a');
    auto& b = openReg();
    // The passwords differ from their first character on, so they still differ after being cut and
    // the attempt ends at the comparison.
    registerAs(b, huge, huge, std::string(1 << 20, 'b'));
    EXPECT_EQ(b.text("frmReg", "lbTopHint"), "两次输入的密码不相同，请重新输入");
    const auto& reg = *b.session().existingDialog<TfrmReg>();
    // The name is bounded by its own length, while the password edits, which have no such check
    // here, stop at the general limit in bytes.
    EXPECT_EQ(reg.edUser.text(), std::string(kUserNameLength, 'a'));
    EXPECT_EQ(reg.edPSW.text().size(), ui::Edit::kMaxTextBytes);
    EXPECT_EQ(reg.edPSW2.text().size(), ui::Edit::kMaxTextBytes);
    EXPECT_EQ(b.prop("frmReg", "edUser", "maxLength"), kUserNameLength);
    b.closeBox("frmReg");

    // Ten characters but thirty bytes in UTF-8, so a bound that counted bytes would cut this name
    // short.
    addUser("张三李四王五赵六钱七", store::hashPassword("pw"));
    auto& login = openLogin();
    // Twelve characters are typed and the last two dropped. What remains is the existing name, so
    // the oversized password is what makes this attempt fail.
    signIn(login, "张三李四王五赵六钱七孙八", huge);
    EXPECT_EQ(login.session().existingDialog<TfrmLogin>()->edUser.text(), "张三李四王五赵六钱七") << "ten characters";
    EXPECT_EQ(login.session().existingDialog<TfrmLogin>()->edPSW.text().size(), ui::Edit::kMaxTextBytes);
    signIn(login, "张三李四王五赵六钱七", "pw");
    EXPECT_EQ(module(login).sUserName, "张三李四王五赵六钱七");
}

TEST_F(AccountsTest, NamesWithControlOrInvisibleCharactersAreRefused) {
    struct Case {
        std::string name;
        bool showable;
    };
    // The name with a zero byte gives its length, since a plain literal would end at that byte.
    // Some literals are split because a hex escape takes in every hex digit that follows, and
    // letters such as b or e would become part of it.
    const Case cases[] = {
        {"bob", true},
        {"张三", true},
        {"a b", true},
        {"café", true},
        {"\xF0\x9F\x98\x80", true},  // U+1F600, four bytes
        {"\xEF\xBF\xBD", true},       // U+FFFD, a character like any other
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xC2\x85", false},            // U+0085, a C1 control
        {"a\xE2\x80\x8Blice", false},     // U+200B zero-width space
        {"a\xE2\x80\x8D", false},         // U+200D zero-width joiner
        {"\xE2\x80\xAE" "ecila", false},     // U+202E right-to-left override
        {"a\xE2\x81\xA6" "b", false},        // U+2066 left-to-right isolate
        {"a\xE2\x80\xA8" "b", false},        // U+2028 line separator
        {"\xEF\xBB\xBF" "bob", false},       // U+FEFF
        {"bo\xC2\xAD" "b", false},            // U+00AD soft hyphen
        {"a\xD8\x9C", false},              // U+061C Arabic letter mark
        {"a\xF3\xA0\x80\x81", false},     // U+E0001 language tag
        {"a\xF3\xA0\x81\xBF", false},     // U+E007F cancel tag
        {"a\xFF", false},                 // not UTF-8
        {"a\xC3", false},                 // cut short
        {"\xC0\xAF", false},              // overlong "/"
        {"\xED\xA0\x80", false},          // a surrogate
        {"\xF4\x90\x80\x80", false},      // past U+10FFFF
        {"\x80", false},                  // a lone continuation byte
    };
    auto& b = openReg();
    for (const Case& c : cases) {
        // The rule is checked directly and then through the dialog, so a dialog that skipped it
        // would be noticed too.
        EXPECT_EQ(IsShowableName(c.name), c.showable) << c.name;
        // Passwords that differ: a name let through meets the next check instead.
        registerAs(b, c.name, "a", "b");
        // No row creates an account, whichever way it goes, so the same dialog can be used for the
        // whole table.
        EXPECT_EQ(b.text("frmReg", "lbTopHint"),
                  c.showable ? "两次输入的密码不相同，请重新输入" : "请填写用户名，长度<10个字符")
            << c.name;
    }
}

TEST_F(AccountsTest, ClosingOrSigningOutWithdrawsThePrivateFilesAtOnce) {
    addUser("alice", store::hashPassword("pw"));
    addFile("mine.txt", "doc", "alice", false, "2019-07-18 10:45:25", "4", "20190718104525123.txt");
    // One label closes the session and the other signs out of it; both have to withdraw the
    // access.
    for (const char* leave : {"lbExit", "lbLogin"}) {
        auto& b = openLogin();
        signIn(b, "alice", "pw");
        // Taken before the click, because the session may be gone afterwards and the check still
        // needs its key.
        const std::string key = b.session().browserKey();
        // Access has to exist first, otherwise the refusal after leaving would prove nothing.
        ASSERT_TRUE(server_->fileAccess().allows("doc/20190718104525123.txt", key)) << leave;
        b.click("frmMain", leave);
        EXPECT_FALSE(server_->fileAccess().allows("doc/20190718104525123.txt", key)) << leave;
    }
}

}  // namespace
