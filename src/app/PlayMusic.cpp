/*
 * Shows a small dialog that plays one track: the constructor loads the player template into a
 * disabled frame, and PlayerMarkup fills the template's two placeholders from a file row for the
 * caller to set and enable.
 */
#include "app/PlayMusic.hpp"

#include "app/ServerModule.hpp"
#include "store/files.hpp"
#include "ui/application.hpp"

namespace {
void replaceAll(std::string& s, std::string_view what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // placeholder cannot cause an endless loop.
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}
}  // namespace

TfrmPlayMusic::TfrmPlayMusic(ui::Session& session)
    : ui::Form(session, "frmPlayMusic", ui::FormKind::Dialog), htmlPlayer(*this, "htmlPlayer"), BitBtn1(*this, "BitBtn1") {
    setCaption("音乐试听");
    setClientSize(465, 120);
    htmlPlayer.setBounds(8, 8, 449, 65);
    htmlPlayer.setEnabled(false);
    htmlPlayer.setHtml(TServerModule::asset("player.html"));
    BitBtn1.setBounds(188, 87, 75, 25);
    BitBtn1.setCaption("不想听了");
    BitBtn1.onClick = [this](ui::Control& s) { BitBtn1Click(s); };
}

void TfrmPlayMusic::BitBtn1Click(ui::Control&) { close(); }

std::string PlayerMarkup(const std::string& templ, const store::FileRow& row) {
    std::string html = templ;
    // The stored name's extension came from the client: percent-encoded, then escaped for the attribute.
    const std::string url = store::FileStore::url(row.type, row.resName);
    // Drops the first six characters, the files/ prefix, so the placeholder receives only the rest
    // of the path.
    replaceAll(html, "[#@ResName@#]", ui::escapeHtml(url.substr(std::string_view("files/").size())));
    replaceAll(html, "[#@试听名称@#]", ui::escapeHtml("试听曲目：" + row.titleName));
    return html;
}
