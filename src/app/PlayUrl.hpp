#pragma once
// The video-link launcher: its frame opens the link's address and it closes itself at once, so the
// browser hands the address to its media player.
#include <string>

#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmPlayUrl : public ui::Form {
public:
    explicit TfrmPlayUrl(ui::Session& session);
    void FormActivate() override;

    ui::UrlFrame urlMMS;
};

// Whether an address may go to the frame: streaming and web schemes pass; anything that could
// run script in the page (javascript:, data:, vbscript: …) or has no scheme does not.
bool IsLaunchableUrl(const std::string& url);
