// How many sessions live and for how long, which thread answers an event (the I/O thread that
// read it, or the blocking pool), and the order in which a serving application shuts down.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <random>

#include "demo/demo_forms.hpp"
#include "http/server_process.hpp"
#include "ui/http_server.hpp"
#include "ui/test_driver.hpp"

using ui::testing::FakeBrowser;

namespace {

class SessionLifetime : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(root); }
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("ui-sessions-" + std::to_string(std::random_device{}()));
};

TEST_F(SessionLifetime, EachKindOfSessionLivesItsOwnTimeWithoutAnEvent) {
    auto app = demo::makeDemoApplication(root);
    const auto start = std::chrono::steady_clock::now();
    FakeBrowser spoke(*app);  // its page activation is its first event
    app->startSession();      // never speaks: started after the spoken one, it still goes first
    FakeBrowser ended(*app);
    ended.click("frmDemo", "btnEnd");  // behind the spoken one, it stays only its grace
    FakeBrowser kept(*app);
    kept.click("frmDemo", "btnKeep");  // counted as signed in

    struct Step {
        std::chrono::minutes after;
        std::size_t reaped;
    };
    // Ended: two seconds; unspoken: two minutes; spoken but not signed in: ten minutes after its
    // last event; signed in: 1000 minutes.
    for (const Step step : {Step{std::chrono::minutes(1), 1}, Step{std::chrono::minutes(3), 1},
                            Step{std::chrono::minutes(9), 0}, Step{std::chrono::minutes(11), 1},
                            Step{std::chrono::minutes(999), 0}, Step{std::chrono::minutes(1001), 1}})
        EXPECT_EQ(app->reap(start + step.after), step.reaped) << step.after.count() << " minutes";
    EXPECT_EQ(app->sessionCount(), 0u);
}

TEST_F(SessionLifetime, SigningOutMakesASessionOneThatMayBeEndedAgain) {
    ui::ServerSettings s = demo::demoSettings(root);
    s.maxSessions = 1;
    auto app = demo::makeDemoApplication(std::move(s));
    FakeBrowser first(*app);
    first.click("frmDemo", "btnKeep");
    EXPECT_THROW(app->startSession(), ui::ServerBusy) << "a signed-in session is never ended to make room";
    first.click("frmDemo", "btnKeep");
    FakeBrowser second(*app);
    first.click("frmDemo", "btnHello");
    EXPECT_NE(first.document.value_or("").find("欢迎您再次使用"), std::string::npos) << "the first made room";
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(app->reap(now + std::chrono::minutes(11)), 1u) << "the second, not signed in, idles ten minutes";
}

TEST_F(SessionLifetime, ABrowserKeyIsKnownWhileAnySessionOfItLives) {
    auto app = demo::makeDemoApplication(root);
    const auto start = std::chrono::steady_clock::now();
    const auto first = app->startSession();
    const std::string key = first.session->browserKey();
    const auto cookie = [](const std::string& k) { return "a=1; " + std::string(ui::Application::kBrowserCookie) + "=" + k; };
    EXPECT_EQ(app->browserKeyOf(cookie(key)), key);
    EXPECT_EQ(app->browserKeyOf(cookie("made-up")), "");
    EXPECT_EQ(app->browserKeyOf(""), "");
    FakeBrowser second(*app, key);  // the same browser again; it speaks, so it outlives the first
    ASSERT_EQ(second.session().browserKey(), key);
    EXPECT_EQ(app->reap(start + std::chrono::minutes(3)), 1u);
    EXPECT_EQ(app->browserKeyOf(cookie(key)), key) << "the browser's other session still lives";
    EXPECT_EQ(app->reap(std::chrono::steady_clock::now() + std::chrono::minutes(1001)), 1u);
    EXPECT_EQ(app->browserKeyOf(cookie(key)), "") << "no session of the browser is left";
    const auto third = app->startSession();
    app->endSessions();
    EXPECT_EQ(app->browserKeyOf(cookie(third.session->browserKey())), "");
}

// At the cap, the session idle longest that is not signed in makes room; signed-in sessions are
// never ended for a newcomer, and only when every session is signed in is the newcomer refused.
TEST_F(SessionLifetime, AtTheCapTheIdlestSessionNotSignedInMakesRoom) {
    ui::ServerSettings s = demo::demoSettings(root);
    s.maxSessions = 3;
    auto app = demo::makeDemoApplication(std::move(s));
    FakeBrowser idlest(*app), keeper(*app), busy(*app);
    keeper.click("frmDemo", "btnKeep");
    idlest.click("frmDemo", "btnHello");
    busy.click("frmDemo", "btnHello");  // now idlest's last event is the oldest of the two not signed in
    keeper.click("frmDemo", "btnHello");
    FakeBrowser newcomer(*app);
    EXPECT_EQ(app->sessionCount(), 3u);
    idlest.click("frmDemo", "btnHello");
    EXPECT_NE(idlest.document.value_or("").find("欢迎您再次使用"), std::string::npos) << "the idlest was ended";
    for (FakeBrowser* going : {&keeper, &busy, &newcomer}) {
        going->click("frmDemo", "btnHello");
        EXPECT_EQ(going->text("frmDemo", "lbOut"), "你好，") << "the others go on";
    }
    busy.click("frmDemo", "btnKeep");
    newcomer.click("frmDemo", "btnKeep");
    EXPECT_THROW(app->startSession(), ui::ServerBusy);
    EXPECT_NE(app->busyPage().find("服务器繁忙，请稍后再试"), std::string::npos);
    // An ended session's place is a place again.
    newcomer.click("frmDemo", "btnEnd");
    app->reap(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    EXPECT_NO_THROW(FakeBrowser later(*app));
}

// An event socket's frames touch the session it serves as they are, without a look-up by id:
// that touch counts as one for the idlest order, and once the session has left the table its
// frames get the invalid-session answer as a look-up would give.
TEST_F(SessionLifetime, ASocketsOwnSessionIsTouchedAndLeavesAsALookedUpOneDoes) {
    ui::ServerSettings s = demo::demoSettings(root);
    s.maxSessions = 2;
    auto app = demo::makeDemoApplication(std::move(s));
    FakeBrowser first(*app), second(*app);
    const auto served = first.session().shared_from_this();
    const auto frame = [](const ui::Session& of) {
        return ui::Json{{"session", of.id()}, {"seq", 99}, {"event", {{"type", "click"}}}}.dump();
    };
    const ui::ReadEvent own = app->readEvent(frame(*served), served);
    EXPECT_EQ(own.session, served);
    // A frame naming another session is looked up (the socket then refuses it as not its own).
    EXPECT_EQ(app->readEvent(frame(second.session()), served).session.get(), &second.session());
    app->readEvent(frame(*served), served);  // now the second is the idlest
    FakeBrowser newcomer(*app);
    second.click("frmDemo", "btnHello");
    EXPECT_NE(second.document.value_or("").find("欢迎您再次使用"), std::string::npos) << "the idlest made room";

    EXPECT_EQ(app->reap(std::chrono::steady_clock::now() + std::chrono::minutes(11)), 2u);
    const ui::ReadEvent gone = app->readEvent(frame(*served), served);
    EXPECT_EQ(gone.session, nullptr);
    EXPECT_EQ(gone.reply.body, app->invalidSessionAnswer(99));
}

// One address opening page after page only ever ends its own idlest sessions; a visitor from
// another address gets in, and the sessions of others are left alone.
TEST_F(SessionLifetime, TheTableFilledFromOneAddressLetsAnotherVisitorIn) {
    ui::ServerSettings s = demo::demoSettings(root);
    s.maxSessions = 40;
    s.maxSessionsPerAddress = 10;
    auto app = demo::makeDemoApplication(std::move(s));
    FakeBrowser resident(*app, {}, "198.51.100.2");
    std::vector<std::unique_ptr<FakeBrowser>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<FakeBrowser>(*app, std::string(), "203.0.113.66"));
    EXPECT_EQ(app->sessionCount(), 11u) << "ten of the flood's and the resident";
    FakeBrowser visitor(*app, {}, "192.0.2.5");
    for (FakeBrowser* b : {&resident, &visitor}) {
        b->click("frmDemo", "btnHello");
        EXPECT_EQ(b->text("frmDemo", "lbOut"), "你好，");
    }
    int alive = 0;
    for (auto& b : flood) {
        b->click("frmDemo", "btnHello");
        alive += !b->document.has_value();
    }
    EXPECT_EQ(alive, 10) << "the flood's last ten";
}

// A page with a button whose handler waits (on the blocking pool) until the test lets it finish,
// and one whose handler waits for nothing; each notes the thread it ran on.
struct TwoButtons : ui::Form {
    TwoButtons(ui::Session& s, std::shared_future<void> release)
        : ui::Form(s, "frmTwo", ui::FormKind::Page), btnWait(*this, "btnWait"), btnNow(*this, "btnNow"), lbOut(*this, "lbOut") {
        btnWait.mayWait = true;
        btnWait.onClick = [this, release](ui::Control&) {
            waitedOn = std::this_thread::get_id();
            release.wait();
            lbOut.setText(lbOut.text() + "waited;");
        };
        btnNow.onClick = [this](ui::Control&) {
            nowOn = std::this_thread::get_id();
            lbOut.setText(lbOut.text() + "now;");
        };
    }
    ui::Button btnWait, btnNow;
    ui::Label lbOut;
    std::thread::id waitedOn, nowOn;
};

class EventThreads : public SessionLifetime {
protected:
    EventThreads() {
        ui::ServerSettings s = demo::demoSettings(root);
        s.blockingThreads = 2;
        app = std::make_unique<ui::Application>(
            std::move(s), [](ui::Session&) { return std::make_unique<ui::SessionModule>(); },
            [this](ui::Session& s) { return std::make_unique<TwoButtons>(s, released); });
    }
    ~EventThreads() override {
        if (!releasedOnce) release.set_value();
    }
    void letGo() {
        release.set_value();
        releasedOnce = true;
    }
    static TwoButtons& page(ui::Session& s) { return static_cast<TwoButtons&>(s.mainForm()); }
    static ui::EventRequest click(ui::Session& s, long seq, const ui::Control& c) {
        return ui::testing::clickRequest(s.id(), seq, c);
    }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedOnce = false;
    std::unique_ptr<ui::Application> app;
};

TEST_F(EventThreads, AnEventThatWaitsForNothingIsAnsweredOnTheIoThreadThatReadItWhileEveryBlockingThreadIsHeld) {
    ui::testing::IoThreads io(*app);
    std::vector<std::shared_ptr<ui::Session>> waiting;
    std::atomic<int> waitedAnswers{0};
    for (unsigned i = 0; i < app->blockingPool().threadCount() + 1; ++i) {
        auto s = app->startSession().session;
        s->answer(click(*s, 1, page(*s).btnWait), [&](ui::EventReply r) { waitedAnswers += r.status == 200; });
        waiting.push_back(std::move(s));
    }
    for (int i = 0; i < 30000 && app->blockingPool().busyCount() < app->blockingPool().threadCount(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(app->blockingPool().busyCount(), app->blockingPool().threadCount());

    auto quick = app->startSession().session;
    struct Seen {
        bool answeredInline = false;
        std::thread::id ioThread;
        std::string body;
    };
    std::promise<Seen> seen;
    // On the session's own I/O context, where its event socket reads.
    boost::asio::post(quick->strand().get_inner_executor(), [&] {
        Seen s;
        s.ioThread = std::this_thread::get_id();
        quick->answer(click(*quick, 1, page(*quick).btnNow), [&](ui::EventReply r) {
            s.answeredInline = true;
            s.body = r.body;
        });
        seen.set_value(s);
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the quick event waited";
    const Seen s = future.get();
    EXPECT_TRUE(s.answeredInline) << "its answer came back before the I/O thread's handler returned";
    EXPECT_EQ(page(*quick).nowOn, s.ioThread) << "the handler ran on the I/O thread that read the event";
    EXPECT_NE(s.body.find("now;"), std::string::npos) << s.body;
    EXPECT_EQ(waitedAnswers.load(), 0);

    letGo();
    for (int i = 0; i < 30000 && waitedAnswers.load() < static_cast<int>(waiting.size()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waitedAnswers.load(), static_cast<int>(waiting.size())) << "the one queued behind the pool ran too";
    for (auto& w : waiting) EXPECT_NE(page(*w).waitedOn, s.ioThread) << "a waiting handler ran on the blocking pool";
}

TEST_F(EventThreads, ASessionTakesNoOtherEventWhileItsWaitingOneRunsAndAnswersThemInOrder) {
    ui::testing::IoThreads io(*app);
    auto s = app->startSession().session;
    std::mutex m;
    std::vector<std::string> answers;
    auto note = [&](ui::EventReply r) {
        std::lock_guard lock(m);
        answers.push_back(r.body);
    };
    s->answer(click(*s, 1, page(*s).btnWait), note);
    s->answer(click(*s, 2, page(*s).btnNow), note);
    for (int i = 0; i < 30000 && app->blockingPool().busyCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(app->blockingPool().busyCount(), 1u);
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(answers.empty()) << "the second event ran while the first was held";
    }
    // More events than a page ever has in flight are refused rather than kept: the first of
    // these fill the queue's room, the last is refused at once.
    std::vector<int> refused;
    for (long seq = 3; seq < 3 + static_cast<long>(ui::Session::kMaxWaitingEvents); ++seq)
        s->answer(click(*s, seq, page(*s).btnNow), [&](ui::EventReply r) {
            std::lock_guard lock(m);
            refused.push_back(r.status);
        });
    for (int i = 0; i < 30000; ++i) {
        {
            std::lock_guard lock(m);
            if (!refused.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(m);
        ASSERT_EQ(refused.size(), 1u) << "one past the queue's room";
        EXPECT_EQ(refused[0], 429);
        refused.clear();
    }
    letGo();
    for (int i = 0; i < 30000; ++i) {
        {
            std::lock_guard lock(m);
            if (answers.size() == 2 && refused.size() == ui::Session::kMaxWaitingEvents - 1) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(m);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].find("waited;"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("now;"), std::string::npos) << answers[1];
    EXPECT_EQ(refused, std::vector<int>(ui::Session::kMaxWaitingEvents - 1, 200)) << "the queued ones were answered";
    EXPECT_EQ(page(*s).lbOut.text(), "waited;now;now;now;now;") << "each ran after the one before";
}

// A page whose one button waits until the test lets it finish.
struct HeldForm : ui::Form {
    HeldForm(ui::Session& s, std::promise<void>& entered, std::shared_future<void> release)
        : ui::Form(s, "frmHeld", ui::FormKind::Page), btnWait(*this, "btnWait"), lbOut(*this, "lbOut") {
        btnWait.mayWait = true;
        btnWait.onClick = [this, &entered, release](ui::Control&) {
            entered.set_value();
            release.wait();
            lbOut.setText("finished");
        };
    }
    ui::Button btnWait;
    ui::Label lbOut;
};

using ServeTest = SessionLifetime;

TEST_F(ServeTest, WorkRunningAtShutdownFinishesAndItsAnswerStillGoesOut) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto app = std::make_unique<ui::Application>(
        demo::demoSettings(root), [](ui::Session&) { return std::make_unique<ui::SessionModule>(); },
        [&](ui::Session& s) { return std::make_unique<HeldForm>(s, entered, released); });
    std::promise<unsigned short> listening;
    ui::ServeOptions options;
    options.address = "127.0.0.1";
    options.listening = [&](unsigned short port) { listening.set_value(port); };
    std::thread server([&] { ui::serve(*app, options); });
    const unsigned short port = listening.get_future().get();

    http_test::Client client(port);
    const http_test::Json boot = http_test::boot(client.get("/").body);
    int button = 0;
    for (const auto& c : boot["answer"]["changes"][0]["controls"])
        if (c["name"] == "btnWait") button = c["id"];
    http_test::Json event{{"session", boot["session"]}, {"seq", 1}, {"event", {{"type", "click"}, {"id", button}}}};
    auto answer = std::async(std::launch::async, [&] {
        return client.request(http_test::http::verb::post, "/~ui/event", event.dump());
    });
    entered.get_future().wait();
    ::kill(::getpid(), SIGTERM);
    // The server stops accepting first...
    for (int i = 0; i < 3000; ++i) {
        boost::system::error_code ec;
        boost::asio::io_context io;
        http_test::tcp::socket probe(io);
        probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ...and the handler still running gets its answer out before I/O stops.
    release.set_value();
    http_test::Response r;
    try {
        r = answer.get();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer: " << e.what();
    }
    server.join();
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("finished"), std::string::npos) << r.body;
    EXPECT_EQ(app->sessionCount(), 0u) << "sessions end with the server";
}

}  // namespace
