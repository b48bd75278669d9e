#include "app/MainModule.hpp"

#include "app/Main.hpp"
#include "app/ServerModule.hpp"

TMainModule::TMainModule(ui::Session& s, const TServerModule& srv)
    : session(s), server(srv), CONN(srv.databasePool()), qryTemp(CONN), files(CONN, srv.fileStore(), srv.fileAccess()) {
    MainModuleCreate();
}

void TMainModule::MainModuleCreate() {
    // A database that cannot be opened now does not stop the session: each statement tries
    // again and reports the error then.
    CONN.tryOpen();
}

TMainModule::~TMainModule() { SignOut(); }

void TMainModule::SignIn(const std::string& name) {
    SignOut();
    sUserName = name;
    server.fileAccess().signedIn(session.browserKey(), sUserName);
    session.setSignedIn(true);
}

void TMainModule::SignOut() {
    if (sUserName.empty()) return;
    server.fileAccess().signedOut(session.browserKey(), sUserName);
    sUserName.clear();
    session.setSignedIn(false);
}

TfrmMain& TMainModule::frmMain() const { return static_cast<TfrmMain&>(session.mainForm()); }

TTopHint& TMainModule::TopHint() const { return frmMain().TopHint; }

TMainModule& MainModule(ui::Session& session) { return session.module<TMainModule>(); }
