#pragma once
// The controls a form is made of. Each setter records its change; getters read the current state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui/control.hpp"
#include "ui/upload_table.hpp"

namespace ui {

enum class Align { Left, Center, Right };

// Plain text; a line break starts a new line. It wraps at its width only when told to.
class Label : public Control {
public:
    Label(Control& parent, std::string name);
    const std::string& text() const { return properties().text(Prop::text); }
    void setText(std::string_view t) { setTextProp(Prop::text, t); }
    void setAlign(Align a);
    void setWordWrap(bool w) { setFlagProp(Prop::wrap, w); }
};

// A push button; its caption is markup ("取消<br>共享").
class Button : public Control {
public:
    Button(Control& parent, std::string name);
    const std::string& caption() const { return properties().text(Prop::caption); }
    void setCaption(std::string_view markup) { setTextProp(Prop::caption, markup); }

protected:
    Button(Control& parent, std::string name, const char* type);
};

// A flat tool button with a small picture beside its caption.
class SpeedButton : public Button {
public:
    SpeedButton(Control& parent, std::string name);
    void setGlyph(std::string_view url);  // versioned like an image's source
};

// A one-line text field. What the browser sends for it is kept up to a bound, so that a
// session never holds more than that however large the request: at most maxLength characters
// where one is set (the browser's field takes no more either), and never more than
// kMaxTextBytes. A longer text is cut at the bound, as the browser's own field cuts a paste.
class Edit : public Control {
public:
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;

    Edit(Control& parent, std::string name);
    const std::string& text() const { return properties().text(Prop::text); }
    void setMaxLength(int characters) { setIntProp(Prop::maxLength, characters); }
    void setText(std::string_view t) { setTextProp(Prop::text, t); }
    // A hint drawn in the empty field; never the field's value.
    void setPlaceholder(std::string_view p) { setTextProp(Prop::placeholder, p); }
    void setPassword(bool masked) { setFlagProp(Prop::password, masked); }
    // What the browser and its password manager may fill in ("username", "current-password",
    // "new-password", …); without it, nothing.
    void setAutocomplete(std::string_view purpose) { setTextProp(Prop::autocomplete, purpose); }
    void setBorder(bool b) { setFlagProp(Prop::border, b); }
    void setAlign(Align a);
    void applyValue(const ValueChange& value) override;
};

class Image : public Control {
public:
    Image(Control& parent, std::string name);
    // A picture compiled in goes under its versioned address, which the browser keeps for good.
    void setSource(std::string_view url);
    void setStretch(bool v) { setFlagProp(Prop::stretch, v); }
    void setCenter(bool v) { setFlagProp(Prop::center, v); }
    void setProportional(bool v) { setFlagProp(Prop::proportional, v); }
    void setTransparent(bool v) { setFlagProp(Prop::transparent, v); }
};

// A container; controls made with it as parent are shown inside it.
class Panel : public Control {
public:
    Panel(Control& parent, std::string name);
    void setBorder(bool b) { setFlagProp(Prop::border, b); }
};

class ProgressBar : public Control {
public:
    ProgressBar(Control& parent, std::string name);
    void setPosition(int p) { setIntProp(Prop::position, p); }
    void setRange(int min, int max);
};

struct GridColumn {
    std::string field;
    std::string title;
    int width = 64;
    Align align = Align::Left;
    bool visible = true;
};

// A read-only grid of display texts with one selected row.
class Grid : public Control {
public:
    Grid(Control& parent, std::string name);
    void setColumns(const std::vector<GridColumn>& columns);
    void setColumnVisible(std::size_t index, bool visible);
    bool columnVisible(std::size_t index) const;
    void setRows(const std::vector<std::vector<std::string>>& rows, int selected);
    std::size_t rowCount() const;
    const Json& rows() const { return properties().list(Prop::rows); }
    int selected() const { return properties().intValue(Prop::selected); }
    void setSelected(int row) { setIntProp(Prop::selected, row); }
    void setLoadingText(std::string_view t) { setTextProp(Prop::loading, t); }
    void setCellFont(const Font& f);
    void setTitleFont(const Font& f);
    void setStripes(bool v) { setFlagProp(Prop::stripes, v); }

    // The browser moved the selection to another row.
    std::function<void(Grid& sender, int row)> onSelect;
    std::function<void(Control& sender)> onCellClick;
    void applyValue(const ValueChange& value) override;
    bool dispatch(const PageEvent& event) override;
};

// Ticks in the browser; each tick comes back as an event while the timer is enabled.
class Timer : public Control {
public:
    Timer(Control& parent, std::string name);
    void setInterval(int ms) { setIntProp(Prop::interval, ms); }
    int interval() const { return properties().intValue(Prop::interval); }
    std::function<void(Control& sender)> onTimer;
    bool dispatch(const PageEvent& event) override;
};

// Markup whose scripts run when it is set.
class HtmlArea : public Control {
public:
    HtmlArea(Control& parent, std::string name);
    const std::string& html() const { return properties().text(Prop::html); }
    void setHtml(std::string_view markup) { setTextProp(Prop::html, markup); }
};

// An embedded browser frame.
class UrlFrame : public Control {
public:
    UrlFrame(Control& parent, std::string name);
    const std::string& url() const { return properties().text(Prop::url); }
    void setUrl(std::string_view u) { setTextProp(Prop::url, u); }
};

// Covers the page (or one control) with a text while a click on the trigger is handled.
class ScreenMask : public Control {
public:
    ScreenMask(Control& parent, std::string name);
    void setTrigger(const Control& c) { setIntProp(Prop::trigger, c.id()); }
    // nullptr covers the whole page.
    void setTarget(const Control* c) { setIntProp(Prop::target, c ? c->id() : 0); }
    void setText(std::string_view t) { setTextProp(Prop::text, t); }
};

// The modal upload window. The file streams into a temporary file of the session; the
// completion handler receives it when the window closes after a successful send.
class Upload : public Control {
public:
    Upload(Control& parent, std::string name);
    ~Upload() override;
    void setTitle(std::string_view t) { setTextProp(Prop::title, t); }
    // Captions of the window: browse, send, cancel, the wait heading and text, the title once
    // received, the refusal without a file, the error box's title.
    void setTexts(std::string_view browse, std::string_view send, std::string_view cancel,
                  std::string_view waitTitle, std::string_view waitText, std::string_view doneTitle,
                  std::string_view noFile, std::string_view errorTitle);
    // A hint for the browser's file chooser; any file is accepted.
    void setFilter(std::string_view f) { setTextProp(Prop::filter, f); }
    void execute();
    bool isOpen() const { return properties().flag(Prop::open); }
    std::function<void(Upload& sender, const UploadedFile& file)> onCompleted;
    bool dispatch(const PageEvent& event) override;

private:
    void closeWindow();
};

}  // namespace ui
