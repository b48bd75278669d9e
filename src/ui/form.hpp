#pragma once
// A form: the page (fills the browser window) or a dialog (a floating window over it).
// Its controls are members declared with the form as their parent; its constructor is its
// creation handler.
#include <string>

#include "ui/control.hpp"

namespace ui {

enum class FormKind { Page, Dialog };
enum class ModalResult { None, Ok, Cancel, Yes, No };

class Form : public Control {
public:
    ~Form() override;

    FormKind kind() const noexcept { return kind_; }
    bool isForm() const noexcept override { return true; }
    const std::string& caption() const { return properties().text(Prop::caption); }
    void setCaption(std::string_view c) { setTextProp(Prop::caption, c); }
    // The client size; for the page, the browser window's size as last reported.
    void setClientSize(int width, int height);
    void setMinWidth(int w) { setIntProp(Prop::minWidth, w); }
    // The dialog window's height with its title bar; a smaller one than the client's scrolls.
    static constexpr int kTitleBarHeight = 29;
    int windowHeight() const {
        return properties().has(Prop::windowHeight) ? properties().intValue(Prop::windowHeight) : height() + kTitleBarHeight;
    }
    void setWindowHeight(int h) { setIntProp(Prop::windowHeight, h); }

    // Opening never waits: the caller carries on and what it sets afterwards is shown too.
    void show();
    void showModal();
    bool shown() const { return visible(); }
    // Runs FormClose, hides the dialog and hands it back to the session, which stops treating
    // it as its instance at once and tears it down after the request.
    void close(ModalResult result = ModalResult::Cancel);
    bool closing() const noexcept { return closing_; }
    ModalResult modalResult() const noexcept { return result_; }
    // Told once the form has closed, with its result: how whoever opened a dialog learns what
    // came of it, without the dialog knowing who that is.
    std::function<void(Form& sender, ModalResult result)> onClosed;

    // Whenever the form becomes the front window (the page: once, when first displayed).
    virtual void FormActivate() {}
    virtual void FormClose() {}

    void applyValue(const ValueChange& value) override;
    bool dispatch(const PageEvent& event) override;

protected:
    Form(Session& session, std::string name, FormKind kind);

private:
    FormKind kind_;
    bool closing_ = false;
    bool activated_ = false;
    ModalResult result_ = ModalResult::None;
};

}  // namespace ui
