#pragma once
// The session module: one per browser session. It owns the session's handle to the server's
// database connections, the signed-in user's name, and is where the forms reach the session's
// dialogs.
#include <string>

#include "store/database.hpp"
#include "app/FileRules.hpp"
#include "ui/session.hpp"

class TServerModule;
class TfrmMain;
class TTopHint;

class TMainModule : public ui::SessionModule {
public:
    TMainModule(ui::Session& session, const TServerModule& server);

    void MainModuleCreate();

    ui::Session& session;
    const TServerModule& server;
    // The session's handle to the server's pool: each statement borrows a connection (opening
    // one when none is open) and gives it back, so an idle session holds none.
    store::Database CONN;
    // The scratch query's statements go through the same handle.
    store::Database& qryTemp;
    // The file rules every form's uploads, deletes, shares and links go through.
    FileRules files;
    // Empty while nobody is signed in.
    std::string sUserName;
    std::string theme = "gray";

    TfrmMain& frmMain() const;
    // The session's banner, through which every form tells its outcomes.
    TTopHint& TopHint() const;
    // The session's user changes; the files folder learns who this browser may fetch for.
    void SignIn(const std::string& name);
    void SignOut();
    // 关闭 ends the session: its browser loses the user's private files at once, not when the
    // session is torn down after its grace.
    void terminated() override { SignOut(); }
    ~TMainModule() override;
};

// The session module of the session a form belongs to.
TMainModule& MainModule(ui::Session& session);
