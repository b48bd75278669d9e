#include "ui/form.hpp"

#include "ui/session.hpp"

namespace ui {

Form::Form(Session& session, std::string name, FormKind kind)
    : Control(session, *this, std::move(name), "form"), kind_(kind) {
    setQuietly("kind", kind == FormKind::Page ? "page" : "dialog");
    setQuietly("caption", "");
    setQuietly("modal", false);
    if (kind == FormKind::Dialog) setQuietly("border", "dialog");
}

Form::~Form() = default;

void Form::setClientSize(int width, int height) {
    set("width", width);
    set("height", height);
}

void Form::show() {
    set("modal", false);
    set("visible", true);
}

void Form::showModal() {
    set("modal", true);
    set("visible", true);
}

void Form::close(ModalResult result) {
    if (closing_ || kind_ == FormKind::Page) return;
    closing_ = true;
    result_ = result;
    FormClose();
    set("visible", false);
    session().formClosed(*this);
}

void Form::applyValue(const Json& value) {
    if (auto w = value.find("width"); w != value.end() && w->is_number_integer()) setQuietly("width", *w);
    if (auto h = value.find("height"); h != value.end() && h->is_number_integer()) setQuietly("height", *h);
}

bool Form::dispatch(const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "activate") {
        // The page is activated once, when first displayed; a dialog whenever it comes to the front.
        if (kind_ == FormKind::Page && activated_) return true;
        activated_ = true;
        FormActivate();
        return true;
    }
    if (type == "close") {
        close(ModalResult::Cancel);
        return true;
    }
    return false;
}

}  // namespace ui
