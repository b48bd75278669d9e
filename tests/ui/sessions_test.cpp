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

TEST_F(SessionLifetime, AnUnspokenSessionGoesAfterItsWindowOneThatSpokeStaysForTheTimeout) {
    auto app = demo::makeDemoApplication(root);
    ASSERT_EQ(app->settings().unspokenTimeout, std::chrono::minutes(2));
    const auto start = std::chrono::steady_clock::now();
    const std::string unspoken = app->startSession().session->id();
    FakeBrowser spoke(*app);  // its page activation is its first event
    const std::string spokeId = spoke.session().id();

    EXPECT_EQ(app->reap(start), 0u);
    EXPECT_EQ(app->reap(start + std::chrono::minutes(1)), 0u);
    EXPECT_EQ(app->reap(start + std::chrono::minutes(3)), 1u);
    EXPECT_EQ(app->findSession(unspoken), nullptr);
    EXPECT_NE(app->findSession(spokeId), nullptr);
    EXPECT_EQ(app->reap(std::chrono::steady_clock::now() + std::chrono::minutes(999)), 0u);
    EXPECT_EQ(app->reap(std::chrono::steady_clock::now() + std::chrono::minutes(1001)), 1u);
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

TEST_F(SessionLifetime, PastTheCapNewSessionsAreRefusedAndTheOpenOnesGoOn) {
    ui::ServerSettings s = demo::demoSettings(root);
    s.maxSessions = 2;
    auto app = demo::makeDemoApplication(std::move(s));
    auto first = std::make_unique<FakeBrowser>(*app);
    FakeBrowser second(*app);
    EXPECT_THROW(app->startSession(), ui::ServerBusy);
    second.click("frmDemo", "btnHello");
    EXPECT_EQ(second.text("frmDemo", "lbOut"), "你好，");
    EXPECT_NE(app->busyPage().find("服务器繁忙，请稍后再试"), std::string::npos);
    // A place freed is a place again.
    first->click("frmDemo", "btnEnd");
    first.reset();
    app->reap(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    EXPECT_NO_THROW(FakeBrowser third(*app));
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
