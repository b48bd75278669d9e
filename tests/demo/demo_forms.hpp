#pragma once
// A small application of the tests' own that exercises every part of the UI layer.
#include <string>
#include <vector>

#include "ui/application.hpp"
#include "ui/controls.hpp"
#include "ui/form.hpp"

namespace demo {

struct DemoModule : ui::SessionModule {
    std::vector<std::string> log;  // what ran, in order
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
    int activations = 0;

private:
    DemoModule& module();
};

// Settings for a test application around the demo forms (temp folder under root).
ui::ServerSettings demoSettings(const std::filesystem::path& root);
std::unique_ptr<ui::Application> makeDemoApplication(const std::filesystem::path& root);

}  // namespace demo
