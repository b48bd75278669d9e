#pragma once
// The banner: a blue strip that slides down from the top edge of a form, stays three seconds and
// slides back up. There is one per session; its controls live on the main page, and every form
// shows its outcomes through it (the module hands it out), moving it over itself for the time.
#include <string>

#include "ui/controls.hpp"
#include "ui/form.hpp"

class TTopHint {
public:
    // The strip on its home form (the main page), parked above it.
    explicit TTopHint(ui::Form& home);

    // Shows the message over the form; the animation runs on the timer's ticks.
    void Show(const std::string& message, ui::Form& form);
    // Puts the strip back on its home form without moving it (a form that showed it is closing).
    void ReturnHome();
    void tmTopHintTimer(ui::Control& sender);

    ui::Panel plTopHint;
    ui::Label lbTopHint;
    ui::Timer tmTopHint;

private:
    ui::Form& home_;
};
