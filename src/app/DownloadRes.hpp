#pragma once
// The download dialog: one link to the selected row's stored file.
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmDownloadRes : public ui::Form {
public:
    explicit TfrmDownloadRes(ui::Session& session);
    ui::HtmlArea htmlFrameDown;
};

// The dialog's markup for a stored file: the link, then the hint to save the target.
std::string DownloadMarkup(const std::string& type, const std::string& resName);
