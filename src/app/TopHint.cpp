/*
 * Animates the banner with a single timer whose tag holds the phase: 0 while sliding down, 1 from
 * the pause onwards. Show moves the strip to a form and restarts the cycle from above the top
 * edge, even in the middle of an earlier one.
 */
#include "app/TopHint.hpp"

namespace {
const char* kWhite = "#ffffff";
const char* kHotTrack = "#0066cc";  // the banner's blue
}  // namespace

TTopHint::TTopHint(ui::Form& home)
    : plTopHint(home, "plTopHint"), lbTopHint(plTopHint, "lbTopHint"), tmTopHint(home, "tmTopHint"), home_(home) {
    plTopHint.setBounds(289, 0, 337, 63);
    plTopHint.setBorder(false);
    plTopHint.setColor(kHotTrack);
    lbTopHint.setBounds(0, 12, 334, 48);
    lbTopHint.setAlign(ui::Align::Center);
    lbTopHint.setWordWrap(true);
    lbTopHint.setFont({"宋体", 15, true});
    lbTopHint.setFontColor(kWhite);
    tmTopHint.setEnabled(false);
    // The handler captures this, so the object must stay at its address while the timer can fire.
    tmTopHint.onTimer = [this](ui::Control& s) { tmTopHintTimer(s); };
    plTopHint.setTop(-plTopHint.height());
}

void TTopHint::Show(const std::string& message, ui::Form& form) {
    plTopHint.setLeft(form.width() / 2 - plTopHint.width() / 2);
    tmTopHint.setEnabled(false);
    plTopHint.setParent(form);
    plTopHint.setTop(-plTopHint.height());
    tmTopHint.tag = 0;
    tmTopHint.setInterval(100);
    lbTopHint.setText(message);
    tmTopHint.setEnabled(true);
}

void TTopHint::ReturnHome() { plTopHint.setParent(home_); }

void TTopHint::tmTopHintTimer(ui::Control&) {
    if (tmTopHint.tag == 0) {
        // From -63 in steps of 5 the strip reaches -3 after 12 ticks; the next tick starts the
        // pause.
        if (plTopHint.top() >= -5) {
            tmTopHint.setInterval(3000);
            tmTopHint.tag = 1;
        } else {
            plTopHint.setTop(plTopHint.top() + 5);
        }
        return;
    }
    // The tick that ends the pause also makes the first step up; from -3, 12 steps lead back to
    // -63, and one more tick stops the timer.
    tmTopHint.setInterval(100);
    if (plTopHint.top() <= -plTopHint.height()) {
        tmTopHint.setEnabled(false);
    } else {
        plTopHint.setTop(plTopHint.top() - 5);
    }
}
