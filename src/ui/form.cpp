/*
 * Opens and closes a form and handles what the page reports about it. Opening only sets
 * properties, so it returns at once, while closing runs the handler, hides the form, tells the
 * session and then onClosed. A dialog instance closes once, as closing_ is never reset.
 */
#include "ui/form.hpp"

#include "ui/session.hpp"

namespace ui {

Form::Form(Session& session, std::string name, FormKind kind)
    : Control(session, *this, std::move(name), "form"), kind_(kind) {
    quietly().setText(Prop::kind, kind == FormKind::Page ? "page" : "dialog");
    quietly().setText(Prop::caption, "");
    quietly().setFlag(Prop::modal, false);
    if (kind == FormKind::Dialog) quietly().setText(Prop::formBorder, "dialog");
}

Form::~Form() = default;

void Form::setClientSize(int width, int height) {
    setWidth(width);
    setHeight(height);
}

void Form::show() {
    setFlagProp(Prop::modal, false);
    setVisible(true);
}

void Form::showModal() {
    setFlagProp(Prop::modal, true);
    setVisible(true);
}

void Form::close(ModalResult result) {
    if (closing_ || kind_ == FormKind::Page) return;
    // Both fields are set before FormClose, so the handler can read modalResult() and a nested
    // close returns at once: close(Ok) whose handler calls close(Cancel) still reports Ok.
    closing_ = true;
    result_ = result;
    FormClose();
    setVisible(false);
    session().formClosed(*this);
    if (onClosed) onClosed(*this, result);
}

void Form::applyValue(const ValueChange& value) {
    if (value.width) quietly().setInt(Prop::width, *value.width);
    if (value.height) quietly().setInt(Prop::height, *value.height);
}

bool Form::dispatch(const PageEvent& event) {
    const std::string& type = event.type;
    if (type == "activate") {
        // The page is activated once, when first displayed; a dialog whenever it comes to the front.
        if (kind_ == FormKind::Page && activated_) return true;
        activated_ = true;
        FormActivate();
        return true;
    }
    if (type == "close") {
        // For a page this does nothing, yet the event still counts as handled.
        close(ModalResult::Cancel);
        return true;
    }
    return false;
}

}  // namespace ui
