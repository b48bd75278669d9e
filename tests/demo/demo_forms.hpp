#pragma once
// A small application of the tests' own that exercises every part of the UI layer.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/application.hpp"
#include "ui/controls.hpp"
#include "ui/form.hpp"

namespace demo {

// Shared by the sessions of one demo application: a slow handler of one session waits on it
// until another session opens it, which only works if sessions run side by side.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

struct DemoModule : ui::SessionModule {
    explicit DemoModule(std::shared_ptr<Gate> g = std::make_shared<Gate>()) : gate(std::move(g)) {}
    std::vector<std::string> log;  // what ran, in order
    std::shared_ptr<Gate> gate;
    bool kept = false;  // counted as signed in
};

class TfrmDemoDialog : public ui::Form {
public:
    explicit TfrmDemoDialog(ui::Session& s);
    void FormActivate() override;
    void FormClose() override;

    ui::Label lbInfo;
    ui::Edit edNote;
    ui::Button btnOk;
    int activations = 0;
};

class TfrmDemo : public ui::Form {
public:
    explicit TfrmDemo(ui::Session& s);
    void FormActivate() override;

    ui::Label lbOut;
    ui::Edit edName;
    ui::Button btnHello;
    ui::Button btnAsk;
    ui::Button btnFail;
    ui::Button btnDialog;
    ui::Button btnDialogTwice;
    ui::Button btnEnd;
    ui::Button btnSlow;
    ui::Button btnRelease;
    ui::Button btnMove;
    ui::Button btnUpload;
    ui::Button btnStart;
    ui::Label lbCount;
    ui::Panel plBanner;
    ui::Label lbBanner;
    ui::Grid grid;
    ui::Timer tmTick;
    ui::HtmlArea htmlBox;
    ui::UrlFrame urlBox;
    ui::ScreenMask smSlow;
    ui::Upload upFile;
    ui::Button btnKeep;  // counts the session as signed in, or no longer
    int activations = 0;

private:
    DemoModule& module();
};

// Settings for a test application around the demo forms (temp folder under root).
ui::ServerSettings demoSettings(const std::filesystem::path& root);
std::unique_ptr<ui::Application> makeDemoApplication(const std::filesystem::path& root);
std::unique_ptr<ui::Application> makeDemoApplication(ui::ServerSettings settings);

}  // namespace demo
