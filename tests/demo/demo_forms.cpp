/*
 * Builds the demo page and its dialog and wires their event handlers, then assembles an
 * application around them. Each session gets its own DemoModule and its own TfrmDemo as main form,
 * while one Gate is shared by the sessions of an application. Handlers leave their results in
 * lbOut or in the module's log, where they can be read back in order. The dialog reaches back into
 * the page when it closes, so the two forms depend on each other.
 */
#include "demo/demo_forms.hpp"

#include <stdexcept>

#include "ui/session.hpp"

namespace demo {

TfrmDemoDialog::TfrmDemoDialog(ui::Session& s)
    : ui::Form(s, "frmDemoDialog", ui::FormKind::Dialog), lbInfo(*this, "lbInfo"), edNote(*this, "edNote"),
      btnOk(*this, "btnOk") {
    setCaption("对话框");
    setClientSize(300, 160);
    lbInfo.setBounds(10, 10, 280, 20);
    edNote.setBounds(10, 40, 280, 24);
    edNote.setPlaceholder("备注");
    btnOk.setBounds(110, 100, 80, 30);
    btnOk.setCaption("确定");
    // The note is logged before close, so its entry precedes the "dialog closed" one from
    // FormClose.
    btnOk.onClick = [this](ui::Control&) {
        session().module<DemoModule>().log.push_back("ok:" + edNote.text());
        close(ui::ModalResult::Ok);
    };
}

void TfrmDemoDialog::FormActivate() {
    ++activations;
    lbInfo.setText("activated " + std::to_string(activations));
}

void TfrmDemoDialog::FormClose() {
    session().module<DemoModule>().log.push_back("dialog closed");
    // The banner panel shown over this dialog goes back to the page.
    auto& page = static_cast<TfrmDemo&>(session().mainForm());
    // The panel is a member of the page and was only lent to the dialog by btnMove. This runs on
    // every close, also when the banner never left the page. The cast above relies on
    // makeDemoApplication creating a TfrmDemo as the main form.
    page.plBanner.setParent(page);
}

// Members are built in the order the class declares them, whatever the order here. plBanner must
// therefore be declared before lbBanner, which takes it as parent. The event fuzz target addresses
// controls by ids that follow creation order, so a control added in the middle shifts the later
// ones.
TfrmDemo::TfrmDemo(ui::Session& s)
    : ui::Form(s, "frmDemo", ui::FormKind::Page), lbOut(*this, "lbOut"), edName(*this, "edName"),
      btnHello(*this, "btnHello"), btnAsk(*this, "btnAsk"), btnFail(*this, "btnFail"), btnDialog(*this, "btnDialog"),
      btnDialogTwice(*this, "btnDialogTwice"), btnEnd(*this, "btnEnd"), btnSlow(*this, "btnSlow"), btnRelease(*this, "btnRelease"),
      btnMove(*this, "btnMove"), btnUpload(*this, "btnUpload"), btnStart(*this, "btnStart"), lbCount(*this, "lbCount"),
      plBanner(*this, "plBanner"), lbBanner(plBanner, "lbBanner"), grid(*this, "grid"), tmTick(*this, "tmTick"),
      htmlBox(*this, "htmlBox"), urlBox(*this, "urlBox"), smSlow(*this, "smSlow"), upFile(*this, "upFile"),
      btnKeep(*this, "btnKeep") {
    setCaption("Demo");
    setClientSize(800, 600);
    setMinWidth(640);
    lbOut.setBounds(10, 10, 400, 20);
    edName.setBounds(10, 40, 200, 24);
    edName.setPlaceholder("请输入名字");
    // Buttons are 70 wide and start 75 apart, leaving a gap of 5: btnHello at 10, btnAsk at 85,
    // btnFail at 160.
    int x = 10;
    for (ui::Button* b : {&btnHello, &btnAsk, &btnFail, &btnDialog, &btnDialogTwice, &btnEnd, &btnSlow, &btnRelease, &btnMove,
                          &btnUpload, &btnStart}) {
        b->setBounds(x, 80, 70, 30);
        x += 75;
    }
    btnHello.setCaption("问好");
    btnAsk.setCaption("提问");
    btnFail.setCaption("出错");
    btnDialog.setCaption("对话框");
    btnDialogTwice.setCaption("两次");
    btnEnd.setCaption("结束");
    btnSlow.setCaption("慢");
    btnRelease.setCaption("放行");
    btnMove.setCaption("移动");
    btnUpload.setCaption("上传");
    btnStart.setCaption("计时");
    lbCount.setBounds(10, 120, 100, 20);
    // The timer handler parses this text with std::stoi, which throws on anything that does not
    // start with a number, so it must never be left empty.
    lbCount.setText("0");
    lbCount.setAnchors({false, true, true, false});
    // The bottom edge is at -40 + 40 = 0, so the panel lies just above its parent's top edge.
    plBanner.setBounds(200, -40, 200, 40);
    plBanner.setColor("#3a6ea5");
    lbBanner.setBounds(0, 10, 200, 20);
    lbBanner.setFontColor("#fff");
    grid.setBounds(10, 150, 500, 200);
    grid.setAnchors({true, true, true, true});
    grid.setColumns({{"name", "名称", 300}, {"size", "大小", 100, ui::Align::Center}});
    grid.setRows({{"<b>a</b>", "1"}, {"b", "2"}, {"c", "3"}}, 0);
    grid.onSelect = [this](ui::Grid&, int row) { lbOut.setText("row " + std::to_string(row)); };
    grid.onCellClick = [this](ui::Control&) { module().log.push_back("cellclick"); };
    grid.onDblClick = [this](ui::Control&) { module().log.push_back("dblclick"); };
    tmTick.setInterval(100);
    tmTick.setEnabled(false);
    // The label itself is the counter. Starting from "0", the fifth tick writes "5" and switches
    // the timer off.
    tmTick.onTimer = [this](ui::Control&) {
        const int n = std::stoi(lbCount.text()) + 1;
        lbCount.setText(std::to_string(n));
        if (n >= 5) tmTick.setEnabled(false);
    };
    htmlBox.setBounds(520, 150, 260, 60);
    urlBox.setBounds(520, 220, 260, 60);
    smSlow.setTrigger(btnSlow);
    smSlow.setTarget(nullptr);
    smSlow.setText("页面载入中");
    upFile.setTitle("资源上传");
    upFile.setTexts("浏览...", "上传", "取消", "请稍候...", "上传中...", "正在上传...", "请选中至少一个文件", "上传错误");
    upFile.onCompleted = [this](ui::Upload&, const ui::UploadedFile& f) {
        lbOut.setText("got " + f.fileName + " " + std::to_string(f.size));
        // The demo keeps the received file where the layer put it (its session's folder).
        module().log.push_back("uploaded:" + dynamic_cast<ui::FileSink&>(*f.sink).keep().string());
    };

    btnHello.onClick = [this](ui::Control&) { lbOut.setText("你好，" + edName.text()); };
    btnAsk.onClick = [this](ui::Control&) {
        // The message is HTML, as its line break shows, so the typed name is escaped to appear as
        // text.
        session().confirm(*this, "确定吗？<br>" + ui::escapeHtml(edName.text()), [this](ui::Form& sender, ui::ModalResult r) {
            const char* word = r == ui::ModalResult::Yes ? "yes" : r == ui::ModalResult::No ? "no" : "closed";
            lbOut.setText(sender.name() + ":" + word);
        });
    };
    btnFail.onClick = [](ui::Control&) { throw std::runtime_error("出错了：<不是标记>"); };
    btnDialog.onClick = [this](ui::Control&) {
        auto& dlg = session().dialog<TfrmDemoDialog>();
        dlg.showModal();
        dlg.edNote.setText("来自页面");
    };
    // Closing a dialog and asking for it again in one handler gives a fresh one.
    btnDialogTwice.onClick = [this](ui::Control&) {
        auto& first = session().dialog<TfrmDemoDialog>();
        first.edNote.setText("first");
        first.close();
        auto& second = session().dialog<TfrmDemoDialog>();
        // Comparing addresses means something only while the closed dialog still exists, since a
        // new one could otherwise reuse its memory. "fresh:" with nothing after it shows that the
        // text "first" did not carry over.
        module().log.push_back(&first == &second ? "same" : "fresh:" + second.edNote.text());
        second.show();
    };
    btnEnd.onClick = [this](ui::Control&) { session().terminate("再见"); };
    btnKeep.setBounds(10, 400, 80, 24);
    btnKeep.setCaption("keep");
    btnKeep.onClick = [this](ui::Control&) {
        module().kept = !module().kept;
        session().setSignedIn(module().kept);
    };
    // It waits, so it says so: the blocking pool runs it, never the I/O thread of its session.
    btnSlow.mayWait = true;
    btnSlow.onClick = [this](ui::Control&) {
        auto& gate = *module().gate;
        std::unique_lock lock(gate.mutex);
        // Waiting releases the mutex, which lets btnRelease take it. The predicate is checked
        // first, so an open gate returns at once, and false means it was still closed after ten
        // seconds. No handler closes the gate again.
        const bool released = gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.open; });
        lbOut.setText(released ? "released" : "timed out");
    };
    btnRelease.onClick = [this](ui::Control&) {
        auto& gate = *module().gate;
        {
            // The flag changes under the mutex so that a waiter cannot test it, find it closed and
            // then miss the notification before it sleeps.
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.cv.notify_all();
        lbOut.setText("opened");
    };
    btnMove.onClick = [this](ui::Control&) {
        auto& dlg = session().dialog<TfrmDemoDialog>();
        dlg.show();
        // lbBanner moves along as the panel's child, and the dialog's FormClose undoes the move.
        plBanner.setParent(dlg);
        lbBanner.setText("over the dialog");
    };
    btnUpload.onClick = [this](ui::Control&) { upFile.execute(); };
    btnStart.onClick = [this](ui::Control&) {
        // Resetting before the timer starts makes each click count from 1 to 5 again.
        lbCount.setText("0");
        tmTick.setEnabled(true);
        htmlBox.setHtml("<b id=\"hb\">html</b><script>document.getElementById('hb').textContent='ran';</script>");
    };
}

void TfrmDemo::FormActivate() {
    ++activations;
    module().log.push_back("page activated");
}

DemoModule& TfrmDemo::module() { return session().module<DemoModule>(); }

ui::ServerSettings demoSettings(const std::filesystem::path& root) {
    ui::ServerSettings s;
    s.title = "Demo";
    s.tempFolder = root / "temp";
    s.loadingMessage = "载入中";
    s.unavailableMessage = "服务已中断，请刷新";
    s.terminateMessage = "请重新登录";
    s.invalidSessionMessage = "欢迎您再次使用";
    s.terminateTemplate = "<p class=end>[###message###]</p><a href=\"[###url###]\">again</a>";
    s.invalidSessionTemplate = "<p class=invalid>[###message###]</p>";
    s.exceptionTemplate = "<p class=exception>[###message###]</p>";
    s.mounts = {ui::StaticMount{"files/", root / "files", true, {}, nullptr}};
    // A waiting btnSlow handler holds one of these threads for up to ten seconds, so four can wait
    // side by side.
    s.blockingThreads = 4;
    s.accessLog = false;
    return s;
}

std::unique_ptr<ui::Application> makeDemoApplication(const std::filesystem::path& root) {
    return makeDemoApplication(demoSettings(root));
}

std::unique_ptr<ui::Application> makeDemoApplication(ui::ServerSettings settings) {
    // Created once per application and captured by the module factory. A gate made inside that
    // lambda would belong to a single session, and btnRelease could not free a handler waiting in
    // another.
    auto gate = std::make_shared<Gate>();
    return std::make_unique<ui::Application>(
        std::move(settings), [gate](ui::Session&) { return std::make_unique<DemoModule>(gate); },
        [](ui::Session& s) { return std::make_unique<TfrmDemo>(s); });
}

}  // namespace demo
