#include "app/DownloadRes.hpp"

#include "store/files.hpp"
#include "ui/application.hpp"

TfrmDownloadRes::TfrmDownloadRes(ui::Session& session)
    : ui::Form(session, "frmDownloadRes", ui::FormKind::Dialog), htmlFrameDown(*this, "htmlFrameDown") {
    setCaption("资源下载");
    setClientSize(346, 85);
    htmlFrameDown.setBounds(8, 8, 321, 57);
}

std::string DownloadMarkup(const std::string& type, const std::string& resName) {
    // The stored name's extension came from the client: percent-encoded in the URL, escaped in the attribute.
    return "<a href=\"" + ui::escapeHtml(store::FileStore::url(type, resName)) +
           "\" target=\"_blank\"><font face=\"宋体\" size=\"12\">点击下载</font></a>"
           "<br>如果不能正常下载，请鼠标右键点击链接，选“目标另存为“";
}
