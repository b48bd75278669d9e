#include "app/Reg.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "app/Login.hpp"
#include "app/MainModule.hpp"
#include "app/ServerModule.hpp"
#include "app/TopHint.hpp"
#include "store/password.hpp"
#include "store/tables.hpp"
#include "store/text.hpp"

namespace {
const char* kTaken = "该用户名已被他人使用，请更换";

struct Range {
    char32_t first, last;
};

// Characters that draw nothing, or move or break the text around them: the controls (Cc), the
// line and paragraph separators, and the format characters (Cf, as of Unicode 15.1).
constexpr Range kUnshowable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool Unshowable(char32_t c) {
    const Range* r = std::upper_bound(std::begin(kUnshowable), std::end(kUnshowable), c,
                                      [](char32_t v, const Range& range) { return v < range.first; });
    return r != std::begin(kUnshowable) && c <= (r - 1)->last;
}

}  // namespace

bool IsShowableName(std::string_view name) {
    while (!name.empty()) {
        const std::optional<char32_t> c = store::takeCodePoint(name);
        if (!c || Unshowable(*c)) return false;
    }
    return true;
}

TfrmReg::TfrmReg(ui::Session& session)
    : ui::Form(session, "frmReg", ui::FormKind::Dialog), imgLoginBG(*this, "imgLoginBG"), imgReg(*this, "imgReg"),
      edUser(*this, "edUser"), edPSW(*this, "edPSW"), edPSW2(*this, "edPSW2"), lbReg(*this, "lbReg"),
      tmRun(*this, "tmRun"), ScreenMask1(*this, "ScreenMask1") {
    setCaption("注册新用户");
    setClientSize(551, 572);
    setColor("#f0f0f0");
    DesignCard(imgLoginBG, -36, 572, imgReg, "/~res/reg-card.svg", lbReg, "注册", tmRun);
    edUser.setBounds(132, 320, 285, 28);
    StyleCardField(edUser, "请输入用户名", false);
    edUser.setMaxLength(kUserNameLength);
    edPSW.setBounds(132, 354, 285, 28);
    StyleCardField(edPSW, "请输入密码", true);
    edPSW2.setBounds(132, 388, 285, 28);
    StyleCardField(edPSW2, "请再次输入密码", true);
    edUser.setAutocomplete("username");
    edPSW.setAutocomplete("new-password");
    edPSW2.setAutocomplete("new-password");
    lbReg.setBounds(200, 473, 149, 33);
    lbReg.mayWait = true;  // the password's hash and the new row
    lbReg.onClick = [this](ui::Control& s) { lbRegClick(s); };
    tmRun.onTimer = [this](ui::Control& s) { tmRunTimer(s); };
    ScreenMask1.setTrigger(lbReg);
    ScreenMask1.setTarget(&lbReg);
    ScreenMask1.setText("注册中...");
    FormCreate();
}

void TfrmReg::FormCreate() {
    imgReg.setTop(-imgReg.height());
    for (ui::Control* c : std::initializer_list<ui::Control*>{&edUser, &edPSW, &edPSW2, &lbReg}) c->setTop(-9999);
}

void TfrmReg::FormActivate() { tmRun.setEnabled(true); }

void TfrmReg::FormClose() { MainModule(session()).TopHint().ReturnHome(); }

void TfrmReg::tmRunTimer(ui::Control&) {
    const int bottom = SlideCard(imgReg, tmRun);
    edUser.setTop(bottom - 220);
    edPSW.setTop(bottom - 180);
    edPSW2.setTop(bottom - 140);
    lbReg.setTop(bottom - 60);
}

std::string TfrmReg::refusal() {
    TMainModule& mm = MainModule(session());
    if (!store::findUsers(mm.qryTemp, edUser.text()).empty()) return kTaken;
    // A name must show as what it is: one with invisible or control characters could pass for another.
    if (edUser.text().empty() || !IsShowableName(edUser.text())) return "请填写用户名，长度<10个字符";
    // An entry typed exactly as its own hint counts as not filled in.
    const bool first = edPSW.text() != "请输入密码";
    const bool second = edPSW2.text() != "请再次输入密码";
    if (first != second || (first && edPSW.text() != edPSW2.text())) return "两次输入的密码不相同，请重新输入";
    return {};
}

void TfrmReg::lbRegClick(ui::Control&) {
    TMainModule& mm = MainModule(session());
    TTopHint& banner = mm.TopHint();
    if (const std::string refused = refusal(); !refused.empty()) {
        banner.Show(refused, *this);
        return;
    }
    // Counted before the hash, so that registrations at once from one address are counted too.
    if (!mm.server.registrationThrottle().admit(session().clientAddress())) {
        banner.Show("注册次数过多，请稍后再试", *this);
        return;
    }
    int added = 0;
    try {
        added = store::insertUser(mm.qryTemp, edUser.text(), mm.server.hashes().hashPassword(edPSW.text()));
    } catch (const store::HashesBusy& e) {
        banner.Show(e.what(), *this);
        return;
    } catch (const store::DatabaseError& e) {
        // Another session, here or on another server, registered the name since the look-up:
        // the unique index refused ours.
        if (e.kind() != store::DatabaseError::Kind::Duplicate) throw;
        banner.Show(kTaken, *this);
        return;
    }
    // Closing with Ok says the account was made; whoever opened the dialog goes on from there.
    if (added == 1) close(ui::ModalResult::Ok);
}
