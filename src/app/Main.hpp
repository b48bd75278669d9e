#pragma once
// The main page: fills the browser window.
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmMain : public ui::Form {
public:
    explicit TfrmMain(ui::Session& session);
};
