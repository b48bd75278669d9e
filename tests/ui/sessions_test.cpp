// How many sessions live and for how long, the worker pool around blocking work, and the order
// in which a serving application shuts down.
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
#include "ui/worker_pool.hpp"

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
    app->startSession();
    FakeBrowser spoke(*app);  // its page activation is its first event
    FakeBrowser kept(*app);
    kept.click("frmDemo", "btnKeep");  // counted as signed in

    struct Step {
        std::chrono::minutes after;
        std::size_t reaped;
    };
    // Unspoken: two minutes; spoken but not signed in: ten minutes after its last event;
    // signed in: 1000 minutes.
    for (const Step step : {Step{std::chrono::minutes(1), 0}, Step{std::chrono::minutes(3), 1},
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

TEST(WorkerPoolTest, WorkThatWaitsForNothingRunsWhileEveryWorkerIsBlocked) {
    ui::WorkerPool pool(2, 1, 16);
    constexpr int kBlocked = 5;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::latch entered(kBlocked);
    for (int i = 0; i < kBlocked; ++i) {
        boost::asio::post(pool.context(), [&] {
            ui::BlockingScope scope;
            entered.count_down();
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
    }
    entered.wait();  // more blocked than the pool's own threads: spares took them
    std::promise<void> quick;
    boost::asio::post(pool.context(), [&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pool.blockedCount(), static_cast<std::size_t>(kBlocked)) << "the quick work ran while they waited";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Once nobody waits, the spares leave again.
    for (int i = 0; i < 3000 && pool.threadCount() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.threadCount(), 2u);
    EXPECT_EQ(pool.blockedCount(), 0u);
}

// A page whose one button waits until the test lets it finish.
struct HeldForm : ui::Form {
    HeldForm(ui::Session& s, std::promise<void>& entered, std::shared_future<void> release)
        : ui::Form(s, "frmHeld", ui::FormKind::Page), btnWait(*this, "btnWait"), lbOut(*this, "lbOut") {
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
