#pragma once
// The application in process: a program folder and database of the test's own, and fake
// browsers on it.
#include <gtest/gtest.h>

#include <random>

#include "app/Main.hpp"
#include "app/MainModule.hpp"
#include "app/ServerModule.hpp"
#include "store/password.hpp"
#include "store/tables.hpp"
#include "ui/test_driver.hpp"

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("netdisk-app-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root_);
        store::Database::createIfMissing((root_ / "db.mdb").string());
        TServerModule::Options o;
        o.root = root_;
        o.database = (root_ / "db.mdb").string();
        o.accessLog = false;
        configure(o);
        server_ = std::make_unique<TServerModule>(o);
        app_ = server_->makeApplication();
        db_ = std::make_unique<store::Database>(o.database);
    }
    // A test's own settings, before the server is made.
    virtual void configure(TServerModule::Options&) {}
    void TearDown() override {
        browsers_.clear();
        app_.reset();
        db_.reset();
        std::filesystem::remove_all(root_);
    }

    // A row of tbFile; date and share as given.
    std::int64_t addFile(const std::string& title, const std::string& type, const std::string& owner, bool shared,
                         const std::string& date, const std::string& size = "1048576",
                         const std::string& resName = "20190718104525123.bin", const std::string& playUrl = "") {
        store::FileRow r;
        r.titleName = title;
        r.type = type;
        r.owner = owner;
        r.isShare = shared;
        r.date = date;
        r.size = size;
        r.resName = resName;
        r.playUrl = playUrl;
        return store::insertFile(*db_, r);
    }

    ui::testing::FakeBrowser& open(const std::string& clientAddress = {}) {
        browsers_.push_back(std::make_unique<ui::testing::FakeBrowser>(*app_, std::string(), clientAddress));
        return *browsers_.back();
    }
    // Signs the browser in through the login dialog, as a person does; the account is made first
    // when it is missing, with the password "pw".
    void signInAs(ui::testing::FakeBrowser& b, const std::string& user) {
        static const std::string verifier = store::hashPassword("pw");
        if (store::findUsers(*db_, user).empty()) store::insertUser(*db_, user, verifier);
        b.click("frmMain", "lbLogin");
        b.type("frmLogin", "edUser", user);
        b.type("frmLogin", "edPSW", "pw");
        b.click("frmLogin", "lbLogin");
        ASSERT_EQ(module(b).sUserName, user) << "the sign-in failed";
    }
    // A new browser signed in so.
    ui::testing::FakeBrowser& signedIn(const std::string& user, const std::string& browserKey = {}) {
        browsers_.push_back(std::make_unique<ui::testing::FakeBrowser>(*app_, browserKey));
        signInAs(*browsers_.back(), user);
        return *browsers_.back();
    }
    static TfrmMain& page(ui::testing::FakeBrowser& b) { return static_cast<TfrmMain&>(b.session().mainForm()); }
    static TMainModule& module(ui::testing::FakeBrowser& b) { return MainModule(b.session()); }
    // The titles the grid shows, top to bottom.
    static std::vector<std::string> titles(const ui::testing::FakeBrowser& b) {
        std::vector<std::string> out;
        for (const auto& row : b.prop("frmMain", "grid", "rows")) out.push_back(row[0]);
        return out;
    }

    std::filesystem::path root_;
    std::unique_ptr<TServerModule> server_;
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<store::Database> db_;
    std::vector<std::unique_ptr<ui::testing::FakeBrowser>> browsers_;
};
