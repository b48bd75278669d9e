#pragma once
// The music preview: a small non-modal dialog whose HTML area holds the audio player template.
#include <string>

#include "store/tables.hpp"
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmPlayMusic : public ui::Form {
public:
    explicit TfrmPlayMusic(ui::Session& session);
    void BitBtn1Click(ui::Control& sender);

    ui::HtmlArea htmlPlayer;
    ui::Button BitBtn1;
};

// The player template with the row's stored file and title put in.
std::string PlayerMarkup(const std::string& templ, const store::FileRow& row);
