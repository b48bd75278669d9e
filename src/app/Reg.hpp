#pragma once
// The registration dialog: slides in like the login dialog, checks the name and the two
// password entries, adds the account and hands over to the login dialog.
#include <string_view>

#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmReg : public ui::Form {
public:
    explicit TfrmReg(ui::Session& session);

    void FormCreate();
    void FormActivate() override;
    void FormClose() override;
    void tmRunTimer(ui::Control& sender);
    void lbRegClick(ui::Control& sender);

    ui::Image imgLoginBG;
    ui::Image imgReg;
    ui::Edit edUser;
    ui::Edit edPSW;
    ui::Edit edPSW2;
    ui::Label lbReg;
    ui::Timer tmRun;
    ui::ScreenMask ScreenMask1;

private:
    // The refusal of the entries, or empty when they may be registered.
    std::string refusal();
};

// The name is well-formed UTF-8 without control, separator or invisible format characters.
bool IsShowableName(std::string_view name);
