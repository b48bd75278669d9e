#include "app/PlayUrlEd.hpp"

#include "app/MainModule.hpp"
#include "app/ServerModule.hpp"
#include "app/TopHint.hpp"
#include "store/files.hpp"

TfrmPlayUrlEd::TfrmPlayUrlEd(ui::Session& session)
    : ui::Form(session, "frmPlayUrlEd", ui::FormKind::Dialog), Label2(*this, "Label2"), edVideoName(*this, "edVideoName"),
      Label1(*this, "Label1"), edPlayURL(*this, "edPlayURL"), BitBtn1(*this, "BitBtn1"), BitBtn2(*this, "BitBtn2") {
    setCaption("新增视频点播");
    setClientSize(625, 204);
    setColor("#f0f0f0");
    Label2.setBounds(36, 36, 80, 19);
    Label2.setText("视频名称：");
    Label2.setFontSize(16);
    edVideoName.setBounds(122, 33, 465, 22);
    edVideoName.setFontSize(16);
    edVideoName.setMaxLength(50);  // the widths of the title and play URL columns
    Label1.setBounds(36, 76, 80, 19);
    Label1.setText("点播地址：");
    Label1.setFontSize(16);
    edPlayURL.setBounds(122, 76, 465, 25);
    edPlayURL.setFontSize(16);
    edPlayURL.setMaxLength(100);
    edPlayURL.setText("mms://" + MainModule(session).server.options().mmsHost + "/video/");
    BitBtn1.setBounds(372, 136, 82, 33);
    BitBtn1.setCaption("保存");
    BitBtn1.setFontSize(16);
    BitBtn2.setBounds(480, 136, 82, 33);
    BitBtn2.setCaption("取消");
    BitBtn2.setFontSize(16);
    edPlayURL.setTabOrder(0);
    edVideoName.setTabOrder(1);
    BitBtn1.setTabOrder(2);
    BitBtn2.setTabOrder(3);
    BitBtn1.mayWait = true;  // writes the link's row
    BitBtn1.onClick = [this](ui::Control& s) {
        // The save button closes the editor after its handler, whatever the handler did.
        try {
            BitBtn1Click(s);
        } catch (...) {
            close(ui::ModalResult::Ok);
            throw;
        }
        close(ui::ModalResult::Ok);
    };
    BitBtn2.onClick = [this](ui::Control&) { close(ui::ModalResult::Cancel); };
}

void TfrmPlayUrlEd::FormClose() { MainModule(session()).TopHint().ReturnHome(); }

void TfrmPlayUrlEd::BitBtn1Click(ui::Control&) {
    if (MainModule(session()).sUserName.empty()) return;
    save();
}

void TfrmPlayUrlEd::save() {
    TMainModule& mm = MainModule(session());
    if (edVideoName.text().empty()) {
        mm.TopHint().Show("视频名称不能为空", *this);
        return;
    }
    if (sMode == "ADD") {
        linkAdded_ = mm.files.addLink(edVideoName.text(), edPlayURL.text(), mm.sUserName);
        return;
    }
    if (!editedId) return;
    mm.files.updateLink(*editedId, mm.sUserName, edVideoName.text(), edPlayURL.text());
    linkChanged_ = true;
}
