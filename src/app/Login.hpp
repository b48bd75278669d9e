#pragma once
// The login dialog: its card slides down from above, the fields riding along; a good name and
// password sign the session in.
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TMainModule;

class TfrmLogin : public ui::Form {
public:
    explicit TfrmLogin(ui::Session& session);

    void FormCreate();
    void FormActivate() override;
    void FormClose() override;
    void tmRunTimer(ui::Control& sender);
    void lbLoginClick(ui::Control& sender);
    // Whom the dialog signed in when it closed with Ok.
    const std::string& signedInAs() const noexcept { return signedInAs_; }

    ui::Image imgLoginBG;
    ui::Image imgLogin;
    ui::Edit edUser;
    ui::Edit edPSW;
    ui::Label lbLogin;
    ui::Timer tmRun;

private:
    std::string signedInAs_;
    // The name has an account and the typed password is its password.
    static bool PasswordMatches(TMainModule& mm, const std::string& name, const std::string& typed);
};

// The most characters of a user name: the width of the owner column.
constexpr int kUserNameLength = 10;

// Shared by the login and registration dialogs: the card moves down by 40 px up to 0 on each tick,
// and stops the timer once it is there. Returns the card's top.
int SlideCard(ui::Image& card, ui::Timer& timer);
// The look of a field on a card: no border, centred, 19 px, silver.
void StyleCardField(ui::Edit& edit, const char* placeholder, bool password);
// The parts the login and registration dialogs share: the stretched background, the card
// picture at its design place, the big clickable label and the slide timer (1 ms, off).
void DesignCard(ui::Image& background, int backgroundLeft, int height, ui::Image& card, const char* cardPicture,
                ui::Label& action, const char* actionText, ui::Timer& slide);
