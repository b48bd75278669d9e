/*
 * Runs the main page: it lays out the controls, wires their events and turns clicks into list
 * queries or calls on the session's file rules. A category button sets sCurType and a scope button
 * sets sShareFilter; RefreshList then opens qry with both and the signed-in name. When qry reports
 * a change, the grid is refilled first and the command buttons are fitted to the current row after
 * it. Dialogs and questions answer later through callbacks, so what an answer needs is carried in
 * the callback or looked up again by id.
 */
#include "app/Main.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/DownloadRes.hpp"
#include "app/Login.hpp"
#include "app/MainModule.hpp"
#include "app/ServerModule.hpp"
#include "app/PlayMusic.hpp"
#include "app/PlayUrl.hpp"
#include "app/PlayUrlEd.hpp"
#include "app/Reg.hpp"
#include "app/StoredUpload.hpp"
#include "ui/application.hpp"

namespace {
const char* kWhite = "#ffffff";

// Turns a bare file name into its resource path: "emblem.svg" becomes "/~res/emblem.svg".
std::string picture(const char* name) { return std::string("/~res/") + name; }

struct Category {
    const char* caption;
    const char* type;
};
// The captions must equal those layOut gives the five category buttons, because btnFltDocClick
// finds the type by comparing text. A caption that matches no entry leaves sCurType unchanged, and
// the list would show the former category.
constexpr Category kCategories[] = {
    {"文档", "doc"}, {"图片", "pic"}, {"音乐", "music"}, {"视频", "video"}, {"其它", "other"}};
}  // namespace

// Takes the size in bytes as stored text. "1572864" is 1.5 MB and gives "1.5"; "1234567" is
// 1.17737... MB and gives "1.17". Empty text stays empty.
std::string qryFSizeGetText(const std::string& fsize) {
    if (fsize.empty()) return {};
    std::int64_t bytes = 0;
    // stoll throws when the text has no leading number and when the value does not fit 64 bits;
    // both end in the catch below.
    try {
        std::size_t used = 0;
        bytes = std::stoll(fsize, &used);
        // stoll stops at the first character that is no digit, so "12abc" would pass as 12 without
        // this comparison.
        if (used != fsize.size()) return fsize;
    } catch (const std::exception&) {
        return fsize;  // not a byte count: shown as it is stored
    }
    const double mb = static_cast<double>(bytes) / 1024 / 1024;
    // Plain decimal with at most 15 significant digits and no trailing zeros.
    std::string text;
    // Zero has no logarithm, so it must not reach the exponent calculation.
    if (mb == 0) {
        text = "0";
    } else {
        // The power of ten of the first significant digit decides how many decimals make 15
        // digits. For 1.17737 it is 0, which gives 14 decimals; for one byte, about 0.00000095 MB,
        // it is -7, which gives 21. That one byte is later cut to "0.00", while a true zero shows
        // "0".
        const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(mb))));
        const int decimals = std::max(0, 14 - exponent);
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, mb);
        text = buf;
        // Only text with a point may lose its zeros, otherwise "100" would shrink to "1".
        // "1.50000000000000" becomes "1.5", and "2.00000000000000" becomes "2." and then loses the
        // point too.
        if (text.find('.') != std::string::npos) {
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') text.pop_back();
        }
    }
    // Cut, not rounded, two places after the point.
    if (auto dot = text.find('.'); dot != std::string::npos && text.size() > dot + 3) text.erase(dot + 3);
    return text;
}

std::string GetWeekName(const std::tm& local) {
    // tm_wday counts from 0 for Sunday, so the table has to begin with 星期日.
    static constexpr const char* names[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    return names[local.tm_wday % 7];
}

namespace {
// The number in at least `width` digits, zeros in front (a year, a month, a minute). The clock is
// formatted at every tick of every open page, so without printf's machinery.
void appendDigits(std::string& out, int value, int width) {
    // Twelve places hold the ten digits a 32-bit value can have; a width above 12 would overrun
    // the array.
    char digits[12];
    int n = 0;
    // Digits are collected lowest first and written out in reverse: 7 at width 2 is stored as '7',
    // '0' and appended as "07". A value longer than the width keeps all its digits, and a negative
    // one is written as zeros.
    for (unsigned v = value < 0 ? 0U : static_cast<unsigned>(value); v > 0 || n < width; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) out += digits[--n];
}
}  // namespace

std::string FormatClock(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // localtime_r fills the caller's own tm, where plain localtime would share one static buffer
    // between threads. The result is in the time zone of this process.
    localtime_r(&secs, &local);
    std::string out;
    // The finished text takes 38 bytes in UTF-8, so one reservation covers it.
    out.reserve(48);
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    appendDigits(out, local.tm_year + 1900, 4);
    out += "年";
    appendDigits(out, local.tm_mon + 1, 2);
    out += "月";
    appendDigits(out, local.tm_mday, 2);
    out += "日  ";
    out += GetWeekName(local);
    out += "  ";
    appendDigits(out, local.tm_hour, 2);
    out += ':';
    appendDigits(out, local.tm_min, 2);
    out += ':';
    appendDigits(out, local.tm_sec, 2);
    return out;
}

// qry is built on the session module's CONN, so the module must be obtainable while the page is
// being constructed. plMenu is handed to the two MMS buttons as their parent and therefore has to
// be declared before them in the class.
TfrmMain::TfrmMain(ui::Session& session)
    : ui::Form(session, "frmMain", ui::FormKind::Page), Image1(*this, "Image1"), lbTitle(*this, "lbTitle"),
      lbTime(*this, "lbTime"), lbUser(*this, "lbUser"), lbLogin(*this, "lbLogin"), lbExit(*this, "lbExit"),
      btnMyFile(*this, "btnMyFile"), btnPubFile(*this, "btnPubFile"), imgCloud(*this, "imgCloud"),
      Label1(*this, "Label1"), ProgressBar1(*this, "ProgressBar1"), Image2(*this, "Image2"), plFocus(*this, "plFocus"),
      btnFltDoc(*this, "btnFltDoc"), btnFltPic(*this, "btnFltPic"), btnFltMusic(*this, "btnFltMusic"),
      btnFltVideo(*this, "btnFltVideo"), btnFltOther(*this, "btnFltOther"), btnPlayUrlSet(*this, "btnPlayUrlSet"),
      btnShare(*this, "btnShare"), btnDel(*this, "btnDel"), btnUpload(*this, "btnUpload"),
      btnDownload(*this, "btnDownload"), btnView(*this, "btnView"), grid(*this, "grid"), plMenu(*this, "plMenu"),
      btnMMS_ADD(plMenu, "btnMMS_ADD"), btnMMS_Mod(plMenu, "btnMMS_Mod"), TopHint(*this), tmSYS(*this, "tmSYS"),
      sm_login(*this, "sm_login"), smReg(*this, "smReg"), upFile(*this, "upFile"), qry(MainModule(session).CONN) {
    layOut();
    // Creation: white header texts, the clock, the public scope, the banner parked above the
    // page, the signed-out layout.
    for (ui::Label* l : {&lbTitle, &lbLogin, &lbUser, &lbTime, &lbExit}) l->setFontColor(kWhite);
    // The timer first fires a second after it starts, so the label gets its text here.
    lbTime.setText(FormatClock(std::chrono::system_clock::now()));
    sShareFilter = store::Scope::Public;
    // Comes after layOut because it reads the top of btnMyFile that layOut sets. The signed-out
    // branch runs no query; the first list is opened by FormActivate.
    SetLoginState(false);
}

TMainModule& TfrmMain::module() const { return MainModule(session()); }

// Gives the controls their places for a page of 927 by 528 and connects the handlers. Controls
// whose look depends on the sign-in or on the current row are adjusted afterwards by SetLoginState
// and dsDataChange.
void TfrmMain::layOut() {
    setCaption("Tovra");
    setClientSize(927, 528);
    setMinWidth(929);
    setFont({"宋体", 12, false});

    Image1.setBounds(0, 0, 927, 528);
    Image1.setAnchors({true, true, true, true});
    Image1.setSource(picture("background.svg"));
    Image1.setStretch(true);
    Image1.onClick = [this](ui::Control& s) { Image1Click(s); };

    lbTitle.setBounds(16, 15, 130, 20);
    lbTitle.setText("Tovra网盘 v0.5");
    lbTitle.setFontSize(20);
    lbTime.setBounds(16, 45, 277, 18);
    lbTime.setFontSize(15);

    // The three labels at the right hold to that corner, so they move along when the page gets
    // wider.
    const ui::Anchors topRight{false, true, true, false};
    lbUser.setBounds(554, 15, 244, 21);
    lbUser.setAnchors(topRight);
    lbUser.setAlign(ui::Align::Right);
    lbUser.setCursor("pointer");
    lbUser.setFontSize(20);
    lbUser.onClick = [this](ui::Control& s) { lbUserClick(s); };
    lbLogin.setBounds(822, 15, 40, 20);
    lbLogin.setAnchors(topRight);
    lbLogin.setCursor("pointer");
    lbLogin.setFontSize(20);
    lbLogin.onClick = [this](ui::Control& s) { lbLoginClick(s); };
    lbExit.setBounds(879, 16, 40, 20);
    lbExit.setAnchors(topRight);
    lbExit.setCursor("pointer");
    lbExit.setFontSize(20);
    lbExit.setText("关闭");
    lbExit.onClick = [this](ui::Control& s) { lbExitClick(s); };

    btnMyFile.setBounds(8, 96, 101, 37);
    btnMyFile.setCaption("我的文件");
    btnMyFile.setFont({"宋体", 21, false});
    btnMyFile.onClick = [this](ui::Control& s) { btnMyFileClick(s); };
    btnPubFile.setBounds(8, 168, 101, 37);
    btnPubFile.setCaption("公共资源");
    btnPubFile.setFont({"宋体", 19, false});
    btnPubFile.onClick = [this](ui::Control& s) { btnPubFileClick(s); };

    const ui::Anchors bottomLeft{true, false, false, true};
    imgCloud.setBounds(8, 396, 101, 103);
    imgCloud.setAnchors(bottomLeft);
    imgCloud.setSource(picture("emblem.svg"));
    imgCloud.setCenter(true);
    imgCloud.setProportional(true);
    Label1.setBounds(8, 475, 101, 24);
    Label1.setAnchors(bottomLeft);
    Label1.setAlign(ui::Align::Center);
    Label1.setFontSize(20);
    Label1.setText("350M/2T");
    ProgressBar1.setBounds(8, 501, 101, 11);
    ProgressBar1.setAnchors(bottomLeft);
    ProgressBar1.setPosition(10);

    Image2.setBounds(120, 96, 799, 52);
    Image2.setAnchors({true, true, true, false});
    Image2.setMinWidth(763);
    Image2.setSource(picture("toolbar.svg"));
    Image2.setStretch(true);
    // The red strip marks the active category. It starts at 124, the left edge of btnFltDoc, and
    // btnFltDocClick moves it to the button clicked.
    plFocus.setBounds(124, 96, 69, 4);
    plFocus.setBorder(false);
    plFocus.setColor("#ff0000");

    // One toolbar button with its place and look. The button is held by reference, so the loop
    // below changes the page's own controls.
    struct Tool {
        ui::SpeedButton& button;
        int left, width;
        const char* caption;
        const char* glyph;
    };
    const Tool tools[] = {
        {btnFltDoc, 124, 70, "文档", "glyph-doc.svg"},       {btnFltPic, 195, 70, "图片", "glyph-pic.svg"},
        {btnFltMusic, 264, 70, "音乐", "glyph-music.svg"},   {btnFltVideo, 340, 70, "视频", "glyph-video.svg"},
        {btnFltOther, 412, 70, "其它", "glyph-other.svg"},   {btnPlayUrlSet, 484, 71, "+MMS", "glyph-mms.svg"},
        {btnShare, 559, 70, "共享", "glyph-share.svg"},      {btnDel, 631, 70, "删除", "glyph-del.svg"},
        {btnUpload, 703, 70, "上传", "glyph-upload.svg"},    {btnDownload, 775, 70, "下载", "glyph-download.svg"},
        {btnView, 847, 70, "播放", "glyph-play.svg"},
    };
    for (const Tool& t : tools) {
        t.button.setBounds(t.left, 101, t.width, 36);
        t.button.setCaption(t.caption);
        t.button.setGlyph(picture(t.glyph));
    }
    // The five category buttons share one handler, which tells them apart by caption.
    for (ui::SpeedButton* b : {&btnFltDoc, &btnFltPic, &btnFltMusic, &btnFltVideo, &btnFltOther})
        b->onClick = [this](ui::Control& s) { btnFltDocClick(s); };
    btnPlayUrlSet.onClick = [this](ui::Control& s) { btnPlayUrlSetClick(s); };

    // Has the same left edge as btnPlayUrlSet and starts at that button's lower edge, so it opens
    // like a drop-down menu.
    plMenu.setBounds(484, 136, 69, 69);
    plMenu.setVisible(false);
    btnMMS_ADD.setBounds(4, 7, 62, 25);
    btnMMS_ADD.setCaption("新增");
    btnMMS_Mod.setBounds(4, 38, 62, 25);
    btnMMS_Mod.setCaption("修改");

    grid.setBounds(120, 147, 799, 365);
    grid.setAnchors({true, true, true, true});
    grid.setMinWidth(763);
    grid.setStripes(false);
    grid.setCellFont({"宋体", 12, false});
    grid.setTitleFont({"宋体", 15, false});
    grid.setLoadingText("正在读取数据...");
    // The order must match the cells showRows puts into each row. FOwner is column 3, the index
    // the two scope handlers use to hide and show it.
    grid.setColumns({{"FTitleName", "文件名", 425},
                     {"FSize", "大小(M)", 66, ui::Align::Center},
                     {"FDate", "上传日期", 155},
                     {"FOwner", "分享者", 85}});
    // Keeps the current row of qry in step with the grid, since the commands act on qry.current().
    // A negative row leaves the current one as it was.
    grid.onSelect = [this](ui::Grid&, int row) {
        if (row >= 0) qry.moveTo(static_cast<std::size_t>(row));
    };
    grid.onCellClick = [this](ui::Control& s) { gridCellClick(s); };
    grid.onDblClick = [this](ui::Control& s) { gridDblClick(s); };
    // Both steps read qry, so the grid and the buttons describe the same state after each reported
    // change.
    qry.onChange = [this] {
        showRows();
        dsDataChange();
    };

    tmSYS.setInterval(1000);
    tmSYS.setEnabled(true);
    tmSYS.onTimer = [this](ui::Control& s) { tmSYSTimer(s); };

    sm_login.setTrigger(lbLogin);
    sm_login.setTarget(nullptr);
    sm_login.setText("页面载入中");
    smReg.setTrigger(lbUser);
    smReg.setTarget(nullptr);
    smReg.setText("页面载入中");

    upFile.setTitle("资源上传");
    upFile.setTexts("浏览...", "上传", "取消", "请稍候...", "上传中...", "正在上传...", "请选中至少一个文件", "上传错误");
    upFile.setFilter("文本文件(*.txt)|*.txt|FLASH文件(*.swf)|*.swf");
    upFile.onCompleted = [this](ui::Upload& s, const ui::UploadedFile& f) { upFileCompleted(s, f); };
    btnUpload.onClick = [this](ui::Control& s) { btnUploadClick(s); };
    btnDel.onClick = [this](ui::Control& s) { btnDelClick(s); };
    btnShare.mayWait = true;  // writes the row
    btnShare.onClick = [this](ui::Control& s) { btnShareClick(s); };
    btnDownload.onClick = [this](ui::Control& s) { btnDownloadClick(s); };
    btnView.onClick = [this](ui::Control& s) { btnViewClick(s); };
    btnMMS_ADD.onClick = [this](ui::Control& s) { btnMMS_ADDClick(s); };
    btnMMS_Mod.onClick = [this](ui::Control& s) { btnMMS_ModClick(s); };
}

// ---- the list ------------------------------------------------------------------------------

void TfrmMain::RefreshList() { qry.open(sCurType, sShareFilter, module().sUserName); }

void TfrmMain::showRows() {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(qry.size());
    for (const auto& r : qry.rows()) rows.push_back({r.titleName, qryFSizeGetText(r.size), r.date, r.owner});
    // Passing the index back keeps the grid's selection on the current row of qry after a refill;
    // -1 stands for no current row.
    const auto current = qry.currentIndex();
    grid.setRows(rows, current ? static_cast<int>(*current) : -1);
}

// Goes through the button's own handler, so the marker, sCurType and the list are set together.
void TfrmMain::FormActivate() { btnFltDoc.click(); }

void TfrmMain::btnFltDocClick(ui::Control& sender) {
    plFocus.setLeft(sender.left());
    const std::string caption = static_cast<ui::Button&>(sender).caption();
    for (const Category& c : kCategories) {
        if (caption == c.caption) sCurType = c.type;
    }
    // Only the music category gets this hint, because a double click there starts the preview
    // through btnView.
    if (caption == "音乐") ShowTopHint("双击音乐名即可试听哦", *this);
    plMenu.setVisible(false);
    RefreshList();
}

// Shows the user's own files. The larger caption, 21 against 13, marks the active scope, and the
// owner column is hidden because this scope would repeat the same name.
void TfrmMain::btnMyFileClick(ui::Control&) {
    // Has to be set before RefreshList, which passes it to the query.
    sShareFilter = store::Scope::Own;
    RefreshList();
    btnMyFile.setFontSize(21);
    btnPubFile.setFontSize(13);
    grid.setColumnVisible(3, false);
}

void TfrmMain::btnPubFileClick(ui::Control&) {
    sShareFilter = store::Scope::Public;
    RefreshList();
    btnMyFile.setFontSize(13);
    btnPubFile.setFontSize(21);
    grid.setColumnVisible(3, true);
}

void TfrmMain::gridCellClick(ui::Control&) { plMenu.setVisible(false); }

void TfrmMain::gridDblClick(ui::Control&) {
    // dsDataChange shows btnView only for a playable row, so its visibility also decides whether a
    // double click does something.
    if (btnView.visible()) btnView.click();
}

void TfrmMain::Image1Click(ui::Control&) { plMenu.setVisible(false); }

// ---- banner and clock ----------------------------------------------------------------------

void TfrmMain::tmSYSTimer(ui::Control&) { lbTime.setText(FormatClock(std::chrono::system_clock::now())); }

// ---- sign-in state and commands ------------------------------------------------------------

void TfrmMain::SetLoginState(bool signedIn) {
    // These five controls are for a signed-in user. btnDownload and btnView are missing here
    // because they depend on the current row and belong to dsDataChange.
    for (ui::Control* c : std::initializer_list<ui::Control*>{&btnDel, &btnUpload, &btnMyFile, &btnShare, &btnPlayUrlSet})
        c->setVisible(signedIn);
    if (signedIn) {
        lbLogin.setText("注销");
        // Makes room for btnMyFile, which has just become visible: with its top at 96, btnPubFile
        // goes to 166. Signed out, it moves up into the place of the hidden button.
        btnPubFile.setTop(btnMyFile.top() + 70);
        // Loads the user's own files, so the module's sUserName must already be set when this
        // function is called with true.
        btnMyFile.click();
        ShowTopHint("您好，" + module().sUserName + "！\n点击[公共资源]可以查看全部共享的资源", *this);
    } else {
        lbLogin.setText("登录");
        lbUser.setText("注册新用户");
        btnPubFile.setTop(btnMyFile.top());
    }
}

// One label serves both directions: with a user signed in it signs out, otherwise it opens the
// login dialog.
void TfrmMain::lbLoginClick(ui::Control&) {
    if (!module().sUserName.empty()) {
        // The name must be cleared before the click below, so that the new query runs without a
        // user. That click also takes the scope from Own back to Public, which
        // SetLoginState(false) does not do.
        module().SignOut();
        btnPubFile.click();
        ShowTopHint("已注销登录", *this);
        SetLoginState(false);
        return;
    }
    auto& login = session().dialog<TfrmLogin>();
    login.onClosed = [this](ui::Form& f, ui::ModalResult r) { LoginClosed(f, r); };
    login.showModal();
}

// The cast holds because this handler is attached to the login dialog alone. Any result but Ok
// leaves the page as it was.
void TfrmMain::LoginClosed(ui::Form& sender, ui::ModalResult result) {
    if (result != ui::ModalResult::Ok) return;
    // SetLoginState(true) does not touch this label, so the name is put there first.
    lbUser.setText(static_cast<TfrmLogin&>(sender).signedInAs());
    SetLoginState(true);
}

// While a user is signed in the label shows the name, and a click on it does nothing.
void TfrmMain::lbUserClick(ui::Control&) {
    if (module().sUserName.empty()) ShowRegForm();
}

void TfrmMain::ShowRegForm() {
    auto& reg = session().dialog<TfrmReg>();
    reg.onClosed = [this](ui::Form& f, ui::ModalResult r) { RegClosed(f, r); };
    reg.showModal();
    // Keeps the dialog at least 6 px lower than the page: on a page 528 high it gets at most 522,
    // and a smaller dialog keeps its height.
    reg.setWindowHeight(std::min(height() - 6, reg.windowHeight()));
}

// A registration hands over to the login dialog, with the banner over it.
void TfrmMain::RegClosed(ui::Form&, ui::ModalResult result) {
    if (result != ui::ModalResult::Ok) return;
    ShowTopHint("注册成功，请登录", session().dialog<TfrmLogin>());
    // Opens the login dialog only because nobody is signed in at this point; with a user signed
    // in, the same click would sign out. Registration is offered by lbUserClick under that same
    // condition.
    lbLogin.click();
}

void TfrmMain::lbExitClick(ui::Control&) { session().terminate("已安全退出，欢迎再次使用"); }

void TfrmMain::btnPlayUrlSetClick(ui::Control&) {
    plMenu.setVisible(true);
    session().focus(btnMMS_ADD);
}

// Fits the command buttons to the current row; an empty list counts as no row and disables or
// hides them. The pointer to the row is used only within this call.
void TfrmMain::dsDataChange() {
    const bool any = !qry.empty();
    const store::FileRow* row = any ? &qry.current() : nullptr;
    const bool own = row && row->owner == module().sUserName;
    btnDel.setEnabled(own);
    // A row without a stored file name has nothing to download.
    btnDownload.setVisible(row && !row->resName.empty());
    btnShare.setEnabled(own);
    // The caption names what a click will do, not the present state: a shared row offers 取消共享.
    btnShare.setCaption(row && row->isShare ? "取消<br>共享" : "设为<br>共享");
    // Music plays from its stored file, but a video needs a link: a video row with an empty
    // playUrl gets no play button.
    const bool playable = row && (row->type == "music" || (row->type == "video" && !row->playUrl.empty()));
    if (playable) btnView.setCaption("播放");
    btnView.setVisible(playable);
}

// ---- files: upload, delete, share, download -------------------------------------------------

// What one completed upload carries from the completion handler to the answer of the replace
// question. Its stored file is committed by the file rules; when the upload ends otherwise
// (declined, failed, nobody signed in) the writer goes with the context and leaves nothing.
struct TfrmMain::UploadContext {
    FileRules::Upload upload;
    std::vector<store::FileRow> found;  // the same user's files of that name and size
};

// A type that is not in the table falls back to btnFltOther, so the caller gets a button in every
// case.
ui::SpeedButton& TfrmMain::categoryButton(const std::string& type) {
    const std::pair<const char*, ui::SpeedButton*> buttons[] = {
        {"doc", &btnFltDoc}, {"pic", &btnFltPic}, {"music", &btnFltMusic}, {"video", &btnFltVideo}, {"other", &btnFltOther}};
    for (const auto& [t, b] : buttons)
        if (type == t) return *b;
    return btnFltOther;
}

// The emptiness checks come first: without a user nothing is owned, and current() is asked for
// only when there is a row.
bool TfrmMain::ownsSelectedRow() const {
    const std::string& user = module().sUserName;
    return !user.empty() && !qry.empty() && qry.current().owner == user;
}

void TfrmMain::btnUploadClick(ui::Control&) { upFile.execute(); }

void TfrmMain::upFileCompleted(ui::Upload&, const ui::UploadedFile& AStream) {
    // Shared ownership, because the answer to the replace question arrives after this function has
    // returned; the callback's copy keeps the upload alive until then.
    auto ctx = std::make_shared<UploadContext>();
    ctx->upload = FileRules::received(StoredUpload::of(*AStream.sink).writer(), AStream.fileName);
    TMainModule& mm = module();
    if (mm.sUserName.empty()) return;
    // Shows the list of the upload's category before any question is asked, through the same
    // handler as a user's click.
    categoryButton(ctx->upload.type).click();
    ctx->upload.completedAt = store::Clock::now();
    ctx->found = mm.files.duplicatesOf(ctx->upload, mm.sUserName);
    if (!ctx->found.empty()) {
        // The question is HTML, as its <br> shows, so the client's file name is escaped before it
        // goes in.
        session().confirm(*this,
                          "该文件:<br>" + ui::escapeHtml(ctx->upload.fileName) +
                              "<br>已经存在，继续上传将替换已有文件，继续吗？",
                          [this, ctx](ui::Form&, ui::ModalResult answer) { replaceUploadedRows(*ctx, answer); });
        return;
    }
    addUploadedRow(*ctx);
}

void TfrmMain::addUploadedRow(const UploadContext& ctx) {
    // Only a FileError becomes the failure banner; other exceptions pass on to the caller.
    try {
        module().files.add(ctx.upload, module().sUserName);
    } catch (const store::FileError&) {
        ShowTopHint("上传失败.", *this);
        return;
    }
    showUploaded(ctx, "\n");
}

void TfrmMain::showUploaded(const UploadContext& ctx, const std::string& beforeSize) {
    // Taken from the upload itself, so the refresh lists its category whichever one is selected by
    // then.
    sCurType = ctx.upload.type;
    RefreshList();
    ShowTopHint("文件: " + ctx.upload.fileName + " 已成功上传" + beforeSize + "文件大小：" +
                    std::to_string(ctx.upload.size) + "字节",
                *this);
    // Switches the scope to the user's own files and queries again. Without it, an upload made
    // from the public list would leave that list showing.
    btnMyFile.click();
}

void TfrmMain::replaceUploadedRows(const UploadContext& ctx, ui::ModalResult answer) {
    if (answer != ui::ModalResult::Yes) {
        ShowTopHint("上传已取消.", *this);
        return;
    }
    FileRules::Replaced replaced;
    try {
        // Works on the rows found when the upload completed, not on a new search; the outcome
        // tells whether they were still there to replace.
        replaced = module().files.replace(ctx.upload, ctx.found, module().sUserName);
    } catch (const store::FileError&) {
        ShowTopHint("上传失败.", *this);
        return;
    }
    using Outcome = FileRules::Replaced::Outcome;
    if (replaced.outcome == Outcome::Superseded) {
        // Another session of the user replaced the file first; its copy stands.
        ShowTopHint("上传失败.", *this);
        RefreshList();
        return;
    }
    // An upload that ended as a plain addition reads like one, with a line break before the size;
    // a real replacement gets a comma instead.
    showUploaded(ctx, replaced.outcome == Outcome::Added ? "\n" : "，");
}

void TfrmMain::btnDelClick(ui::Control&) {
    if (!ownsSelectedRow()) return;
    const store::FileRow& row = qry.current();
    // The callback keeps the id and not the row, because the reference may no longer be valid when
    // the answer comes.
    const std::int64_t asked = row.id;
    session().confirm(*this,
                      "确认要删除以下文件吗？<br>文件名:" + ui::escapeHtml(row.titleName) + "<br>大小:" +
                          ui::escapeHtml(row.size) + "字节<br>修改日期:" + ui::escapeHtml(row.date),
                      [this, asked](ui::Form&, ui::ModalResult answer) { deleteSelected(asked, answer); });
}

void TfrmMain::deleteSelected(std::int64_t asked, ui::ModalResult answer) {
    if (answer != ui::ModalResult::Yes) return;
    // The row asked about goes, wherever the selection has moved since, while it is listed and
    // still the user's (who may have signed out meanwhile).
    const store::FileRow* listed = qry.find(asked);
    const std::string& user = module().sUserName;
    // listed is null when the list no longer holds the row, for instance after a change of
    // category.
    if (!listed || user.empty() || listed->owner != user) return;
    try {
        module().files.remove(*listed);
    } catch (const store::FileError&) {
        ShowTopHint("操作失败！", *this);
        return;
    }
    // A row that another session removed meanwhile leaves the list all the same.
    qry.removed(asked);
    ShowTopHint("操作成功！", *this);
}

void TfrmMain::btnShareClick(ui::Control&) {
    if (!ownsSelectedRow()) return;
    try {
        // A copy, so that the id and the old isShare stay fixed while the calls below change the
        // stored row and the list.
        const store::FileRow row = qry.current();
        module().files.setShare(row, !row.isShare);
        // Follows the save, so when setShare throws, the list keeps showing the old state.
        qry.shareSaved(row.id, !row.isShare);
        ShowTopHint("操作完毕！", *this);
    } catch (const std::exception&) {
        ShowTopHint("操作失败！", *this);
    }
}

void TfrmMain::btnDownloadClick(ui::Control&) {
    if (qry.empty()) return;
    const store::FileRow& row = qry.current();
    auto& dialog = session().dialog<TfrmDownloadRes>();
    dialog.htmlFrameDown.setHtml(DownloadMarkup(row.type, row.resName));
    dialog.showModal();
}

// ---- media: music preview and video links ---------------------------------------------------

void TfrmMain::btnViewClick(ui::Control&) {
    if (qry.empty()) return;
    const store::FileRow& row = qry.current();
    // The category on show decides the kind of player; in categories other than music and video
    // nothing happens.
    if (sCurType == "music") {
        // At most one preview: an open one stops, and each play starts from the template again.
        if (auto* open = session().existingDialog<TfrmPlayMusic>()) open->close();
        auto& player = session().dialog<TfrmPlayMusic>();
        player.htmlPlayer.setEnabled(false);
        // The dialog's present HTML serves as the template, so it must still hold its
        // placeholders. That is why an open preview is closed first: in a filled page there would
        // be nothing left to replace, and the old track would stay.
        player.htmlPlayer.setHtml(PlayerMarkup(player.htmlPlayer.html(), row));
        player.show();
        player.htmlPlayer.setEnabled(true);
    } else if (sCurType == "video") {
        // An address that could run script in our page never reaches the frame.
        if (!IsLaunchableUrl(row.playUrl)) return;
        auto& launcher = session().dialog<TfrmPlayUrl>();
        launcher.urlMMS.setUrl(row.playUrl);
        launcher.showModal();
        launcher.urlMMS.setEnabled(true);
    }
}

void TfrmMain::btnMMS_ADDClick(ui::Control&) {
    auto& editor = session().dialog<TfrmPlayUrlEd>();
    editor.onClosed = [this](ui::Form& f, ui::ModalResult r) { PlayUrlEdClosed(f, r); };
    editor.showModal();
    editor.sMode = "ADD";
    plMenu.setVisible(false);
}

void TfrmMain::btnMMS_ModClick(ui::Control&) {
    auto& editor = session().dialog<TfrmPlayUrlEd>();
    editor.onClosed = [this](ui::Form& f, ui::ModalResult r) { PlayUrlEdClosed(f, r); };
    // The mode and the texts are set after this call, so the code relies on showModal returning
    // while the dialog is still open.
    editor.showModal();
    editor.sMode = "MOD";
    const store::FileRow* row = qry.empty() ? nullptr : &qry.current();
    editor.edVideoName.setText(row ? row->titleName : "");
    editor.edPlayURL.setText(row ? row->playUrl : "");
    // Tells the editor which row is being changed. Without a current row the id is empty and both
    // fields are blank.
    editor.editedId = row ? std::optional<std::int64_t>(row->id) : std::nullopt;
    plMenu.setVisible(false);
}

// A link added shows in the current list at once; a link changed re-reads the list.
void TfrmMain::PlayUrlEdClosed(ui::Form& sender, ui::ModalResult) {
    // The dialog's result is ignored; whether it recorded an added or a changed link decides what
    // the list does. Closing it without either leaves the list alone.
    const auto& editor = static_cast<TfrmPlayUrlEd&>(sender);
    if (editor.linkAdded())
        qry.added(*editor.linkAdded());
    else if (editor.linkChanged())
        qry.reopen();
}
