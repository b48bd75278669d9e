/*
 * Runs the sign-in dialog: a card slides down from above the form carrying its fields, and a click
 * on the action label checks the name and password. A click passes an empty-name check, the
 * throttle and the password check in that order, and each refusal shows a banner and leaves the
 * dialog open. Success is reported to the throttle and the main module before the dialog closes.
 * The free functions take their controls as parameters and hold no state.
 */
#include "app/Login.hpp"

#include <algorithm>

#include "app/MainModule.hpp"
#include "app/ServerModule.hpp"
#include "app/TopHint.hpp"
#include "store/password.hpp"
#include "store/tables.hpp"

// One timer tick: moves the card down 40 pixels, stopping at 0, and returns its bottom edge for
// placing the fields. A 531-pixel card starting at -531 reaches -11 after 13 ticks and 0 on the
// 14th; the 15th turns the timer off.
int SlideCard(ui::Image& card, ui::Timer& timer) {
    if (card.top() < 0)
        card.setTop(std::min(card.top() + 40, 0));
    else
        timer.setEnabled(false);
    return card.top() + card.height();
}

void StyleCardField(ui::Edit& edit, const char* placeholder, bool password) {
    edit.setBorder(false);
    edit.setAlign(ui::Align::Center);
    edit.setFontSize(19);
    edit.setColor("#c0c0c0");
    edit.setPlaceholder(placeholder);
    edit.setPassword(password);
}

void DesignCard(ui::Image& background, int backgroundLeft, int height, ui::Image& card, const char* cardPicture,
                ui::Label& action, const char* actionText, ui::Timer& slide) {
    background.setBounds(backgroundLeft, 1, 587, height);
    background.setSource("/~res/login-bg.svg");
    background.setStretch(true);
    card.setBounds(97, 1, 356, 531);
    card.setSource(cardPicture);
    card.setCenter(true);
    card.setTransparent(true);
    action.setText(actionText);
    action.setAlign(ui::Align::Center);
    action.setFontSize(27);
    action.setCursor("pointer");
    slide.setInterval(1);
    // Left off here so that the slide waits until the form is activated.
    slide.setEnabled(false);
}

TfrmLogin::TfrmLogin(ui::Session& session)
    : ui::Form(session, "frmLogin", ui::FormKind::Dialog), imgLoginBG(*this, "imgLoginBG"), imgLogin(*this, "imgLogin"),
      edUser(*this, "edUser"), edPSW(*this, "edPSW"), lbLogin(*this, "lbLogin"), tmRun(*this, "tmRun") {
    setCaption("用户登录");
    setClientSize(550, 552);
    setColor("#f0f0f0");
    DesignCard(imgLoginBG, -34, 552, imgLogin, "/~res/login-card.svg", lbLogin, "登录", tmRun);
    edUser.setBounds(144, 311, 261, 28);
    StyleCardField(edUser, "请输入用户名", false);
    edUser.setMaxLength(kUserNameLength);
    edPSW.setBounds(144, 361, 261, 28);
    StyleCardField(edPSW, "请输入登录密码", true);
    edUser.setAutocomplete("username");
    edPSW.setAutocomplete("current-password");
    lbLogin.setBounds(232, 473, 85, 33);
    lbLogin.mayWait = true;  // the throttle's row and the password's hash
    lbLogin.onClick = [this](ui::Control& s) { lbLoginClick(s); };
    tmRun.onTimer = [this](ui::Control& s) { tmRunTimer(s); };
    // Comes last because it reads the card's height and overrides the tops set above.
    FormCreate();
}

void TfrmLogin::FormCreate() {
    imgLogin.setTop(-imgLogin.height());
    // Keeps the fields out of view until the first tick places them against the card.
    for (ui::Control* c : std::initializer_list<ui::Control*>{&edUser, &edPSW, &lbLogin}) c->setTop(-9999);
}

void TfrmLogin::FormActivate() {
    tmRun.setEnabled(true);
    session().focus(edUser);
}

void TfrmLogin::FormClose() { MainModule(session()).TopHint().ReturnHome(); }

void TfrmLogin::tmRunTimer(ui::Control&) {
    // Offsets from the card's bottom edge make the fields travel with it. At rest the bottom is
    // 531, which puts the name at 311, the password at 361 and the label at 471.
    const int bottom = SlideCard(imgLogin, tmRun);
    edUser.setTop(bottom - 220);
    edPSW.setTop(bottom - 170);
    lbLogin.setTop(bottom - 60);
}

bool TfrmLogin::PasswordMatches(TMainModule& mm, const std::string& name, const std::string& typed) {
    // The lookup may return several rows; the first whose password matches settles it.
    const std::vector<store::UserRow> rows = store::findUsers(mm.qryTemp, name);
    store::HashLimiter& hashes = mm.server.hashes();
    // A name without an account costs a check all the same, so timing does not tell who has one.
    if (rows.empty()) hashes.verifyPassword(store::decoyVerifier(), typed);
    for (const store::UserRow& row : rows) {
        const store::Verification v = hashes.verifyPassword(row.password, typed);
        if (!v.ok) continue;
        // A password still kept in the clear is replaced by its hash on a good sign-in.
        if (v.upgrade) store::updatePassword(mm.qryTemp, row.user, row.password, hashes.hashPassword(typed));
        return true;
    }
    return false;
}

void TfrmLogin::lbLoginClick(ui::Control&) {
    TMainModule& mm = MainModule(session());
    TTopHint& banner = mm.TopHint();
    const std::string name = edUser.text();
    if (name.empty()) {
        banner.Show("请输入用户名后再登录。", *this);
        return;
    }
    SignInThrottle& throttle = mm.server.signInThrottle();
    const std::string& address = session().clientAddress();
    // Asked before the password check, so a refused address costs neither a user lookup nor a
    // hash.
    if (!throttle.admit(address)) {
        banner.Show("登录失败次数过多，请稍后再试", *this);
        return;
    }
    bool matches = false;
    try {
        matches = PasswordMatches(mm, name, edPSW.text());
    } catch (const store::HashesBusy& e) {
        // Leaves before failed() is reached, so a check that could not run is not counted as a
        // wrong password.
        banner.Show(e.what(), *this);
        return;
    }
    if (!matches) {
        throttle.failed(address, name);
        // An unknown name and a wrong password get the same message, so the reply does not reveal
        // which names exist.
        banner.Show("用户名或密码无效！", *this);
        return;
    }
    throttle.succeeded(address, name);
    mm.SignIn(name);
    // Set after SignIn returns, so an exception there leaves it unchanged and the dialog open.
    signedInAs_ = name;
    close(ui::ModalResult::Ok);
}
