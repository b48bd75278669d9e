#include "app/Main.hpp"

TfrmMain::TfrmMain(ui::Session& session) : ui::Form(session, "frmMain", ui::FormKind::Page) {
    setCaption("Tovra");
    setClientSize(927, 528);
    setMinWidth(929);
    setFont({"宋体", 12, false});
}
