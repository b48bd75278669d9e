#pragma once
// The video-link editor: adds a link to the list, or renames and re-points the selected one.
#include <cstdint>
#include <optional>
#include <string>

#include "store/tables.hpp"
#include "ui/controls.hpp"
#include "ui/form.hpp"
#include "ui/session.hpp"

class TfrmPlayUrlEd : public ui::Form {
public:
    explicit TfrmPlayUrlEd(ui::Session& session);
    void FormClose() override;
    void BitBtn1Click(ui::Control& sender);

    ui::Label Label2;
    ui::Edit edVideoName;
    ui::Label Label1;
    ui::Edit edPlayURL;
    ui::Button BitBtn1;
    ui::Button BitBtn2;

    std::string sMode = "ADD";             // "ADD" or "MOD"
    std::optional<std::int64_t> editedId;  // FID of the row opened in "MOD" mode

    // What the save did, told once the editor has closed: the row of a link it added, or the
    // opened row renamed and re-pointed.
    const std::optional<store::FileRow>& linkAdded() const noexcept { return linkAdded_; }
    bool linkChanged() const noexcept { return linkChanged_; }

private:
    void save();
    std::optional<store::FileRow> linkAdded_;
    bool linkChanged_ = false;
};
