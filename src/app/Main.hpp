#pragma once
// The main page: the file list of one category and one scope, the commands, the banner that
// reports outcomes, the clock, and the signed-in and signed-out layouts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/TopHint.hpp"
#include "store/dataset.hpp"
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TMainModule;

// The size column's text: megabytes, cut (not rounded) two places after the point.
std::string qryFSizeGetText(const std::string& fsize);
// The weekday of a local time as Chinese text (星期日 … 星期六).
std::string GetWeekName(const std::tm& local);
// "yyyy年mm月dd日  星期X  hh:nn:ss" of a local time.
std::string FormatClock(std::chrono::system_clock::time_point t);

class TfrmMain : public ui::Form {
public:
    explicit TfrmMain(ui::Session& session);

    // Shows the message in the session's banner over the given form.
    void ShowTopHint(const std::string& message, ui::Form& form) { TopHint.Show(message, form); }
    void SetLoginState(bool signedIn);
    void RefreshList();

    void FormActivate() override;

    // Handlers
    void btnFltDocClick(ui::Control& sender);
    void btnMyFileClick(ui::Control& sender);
    void btnPubFileClick(ui::Control& sender);
    void gridCellClick(ui::Control& sender);
    void gridDblClick(ui::Control& sender);
    void Image1Click(ui::Control& sender);
    void lbLoginClick(ui::Control& sender);
    void lbUserClick(ui::Control& sender);
    void ShowRegForm();
    void lbExitClick(ui::Control& sender);
    void btnPlayUrlSetClick(ui::Control& sender);
    void tmSYSTimer(ui::Control& sender);
    void dsDataChange();
    void btnUploadClick(ui::Control& sender);
    void upFileCompleted(ui::Upload& sender, const ui::UploadedFile& AStream);
    void btnDelClick(ui::Control& sender);
    void btnShareClick(ui::Control& sender);
    void btnDownloadClick(ui::Control& sender);
    void btnViewClick(ui::Control& sender);
    void btnMMS_ADDClick(ui::Control& sender);
    void btnMMS_ModClick(ui::Control& sender);

    // Controls, in the page's stacking order.
    ui::Image Image1;
    ui::Label lbTitle;
    ui::Label lbTime;
    ui::Label lbUser;
    ui::Label lbLogin;
    ui::Label lbExit;
    ui::Button btnMyFile;
    ui::Button btnPubFile;
    ui::Image imgCloud;
    ui::Label Label1;
    ui::ProgressBar ProgressBar1;
    ui::Image Image2;
    ui::Panel plFocus;
    ui::SpeedButton btnFltDoc;
    ui::SpeedButton btnFltPic;
    ui::SpeedButton btnFltMusic;
    ui::SpeedButton btnFltVideo;
    ui::SpeedButton btnFltOther;
    ui::SpeedButton btnPlayUrlSet;
    ui::SpeedButton btnShare;
    ui::SpeedButton btnDel;
    ui::SpeedButton btnUpload;
    ui::SpeedButton btnDownload;
    ui::SpeedButton btnView;
    ui::Grid grid;
    ui::Panel plMenu;
    ui::Button btnMMS_ADD;
    ui::Button btnMMS_Mod;
    TTopHint TopHint;  // the session's banner: plTopHint with lbTopHint, and tmTopHint
    ui::Timer tmSYS;
    ui::ScreenMask sm_login;
    ui::ScreenMask smReg;
    ui::Upload upFile;

    // The list and its current row (the selected file).
    store::FileQuery qry;
    std::string sCurType = "doc";
    store::Scope sShareFilter = store::Scope::Public;

private:
    struct UploadContext;
    TMainModule& module() const;
    bool ownsSelectedRow() const;
    // The category button of an FType value; the upload switches to it.
    ui::SpeedButton& categoryButton(const std::string& type);
    void addUploadedRow(const UploadContext& ctx);
    void replaceUploadedRows(const UploadContext& ctx, ui::ModalResult answer);
    // The success banner of an upload and the user's files of its category; beforeSize is what
    // the banner has between the name and the size.
    void showUploaded(const UploadContext& ctx, const std::string& beforeSize);
    void deleteSelected(std::int64_t asked, ui::ModalResult answer);
    // What the dialogs report when they close.
    void LoginClosed(ui::Form& sender, ui::ModalResult result);
    void RegClosed(ui::Form& sender, ui::ModalResult result);
    void PlayUrlEdClosed(ui::Form& sender, ui::ModalResult result);
    void layOut();
    void showRows();
};
