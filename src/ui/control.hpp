#pragma once
// The base of every control and form: a session-unique id, a name, a place in the tree of
// containers, and properties whose changes are recorded so that an answer carries only them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/event_request.hpp"
#include "ui/json_text.hpp"

namespace ui {

class Form;
class Session;

struct Font {
    std::string name;
    int size = 0;  // px; 0 keeps the inherited size
    bool bold = false;
    bool operator==(const Font&) const = default;
};

// Which edges of its parent a control keeps its distance to when the parent is resized.
struct Anchors {
    bool left = true, top = true, right = false, bottom = false;
};

// Every property a control or form may have. The browser receives them by the names in
// propName(); two keys may share a name when their controls never meet (a form's border is a
// style, a panel's a flag).
enum class Prop : std::uint8_t {
    // every control
    left, top, width, height, visible, enabled, anchors, minWidth, cursor, font, color, fontColor,
    tabOrder, parent,
    // by type
    text, align, wrap, caption, glyph, password, placeholder, autocomplete, border, src, stretch, center,
    proportional, transparent, position, min, max, columns, rows, selected, loading, cellFont,
    titleFont, stripes, interval, html, url, trigger, target, open, title, browse, send, cancel,
    waitTitle, waitText, doneTitle, noFile, errorTitle, filter, maxLength,
    // forms
    kind, modal, formBorder, windowHeight,
    count
};
const char* propName(Prop p) noexcept;

// The properties of one control, kept compactly: flags as bits, numbers as (key, value) pairs,
// texts, fonts and lists as (key, value) pairs of their own type. What the browser receives is
// built from them when an answer is made.
class Properties {
public:
    enum class Kind : std::uint8_t { Int, Flag, Text, Anchors, Font, List };
    static Kind kindOf(Prop p) noexcept;

    bool has(Prop p) const noexcept { return present_ & bit(p); }
    int intValue(Prop p) const noexcept;
    bool flag(Prop p) const noexcept { return flags_ & bit(p); }
    const std::string& text(Prop p) const noexcept;
    const Font* font(Prop p) const noexcept;
    const Json& list(Prop p) const noexcept;

    // Each returns whether the value differs from the one held (or none was held).
    bool setInt(Prop p, int v);
    bool setFlag(Prop p, bool v);
    bool setText(Prop p, std::string_view v);
    bool setFont(Prop p, const Font& v);
    bool setList(Prop p, Json v);

    // The browser's form of one property, and of those in a mask.
    Json toJson(Prop p) const;
    Json toJson(std::uint64_t mask) const;
    // Appends those in the mask as the text of toJson(mask), written directly.
    void appendJson(std::string& out, std::uint64_t mask) const;
    std::uint64_t presentMask() const noexcept { return present_; }

    static constexpr std::uint64_t bit(Prop p) noexcept { return std::uint64_t{1} << static_cast<unsigned>(p); }

private:
    struct Number {
        Prop key;
        std::int32_t value;
    };
    struct Value {
        Prop key;
        std::variant<std::string, Font, Json> value;
    };
    Number* findNumber(Prop p) noexcept;
    const Number* findNumber(Prop p) const noexcept;
    Value* findValue(Prop p) noexcept;
    const Value* findValue(Prop p) const noexcept;
    template <class T>
    bool setValue(Prop p, T&& v);

    std::uint64_t present_ = 0;
    std::uint64_t flags_ = 0;
    std::vector<Number> numbers_;
    std::vector<Value> values_;
};
static_assert(static_cast<unsigned>(Prop::count) <= 64, "a property mask is one 64-bit word");

class Control {
public:
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    virtual ~Control();

    int id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    std::string_view type() const noexcept { return type_; }
    // The form that declared the control; it owns it whichever form it is shown in.
    Form& owner() const noexcept { return *owner_; }
    Session& session() const noexcept { return *session_; }
    // The form or panel the control is shown in; nullptr for a form.
    Control* parent() const noexcept { return parent_; }
    // The form the control is shown in now.
    Form& shownIn() const noexcept;
    // Moves the control into another form or panel, children and all.
    void setParent(Control& parent);

    int left() const { return props_.intValue(Prop::left); }
    int top() const { return props_.intValue(Prop::top); }
    int width() const { return props_.intValue(Prop::width); }
    int height() const { return props_.intValue(Prop::height); }
    void setLeft(int v) { setIntProp(Prop::left, v); }
    void setTop(int v) { setIntProp(Prop::top, v); }
    void setWidth(int v) { setIntProp(Prop::width, v); }
    void setHeight(int v) { setIntProp(Prop::height, v); }
    void setBounds(int left, int top, int width, int height);
    bool visible() const { return props_.flag(Prop::visible); }
    void setVisible(bool v) { setFlagProp(Prop::visible, v); }
    bool enabled() const { return props_.flag(Prop::enabled); }
    void setEnabled(bool v) { setFlagProp(Prop::enabled, v); }
    void setAnchors(Anchors a);
    void setMinWidth(int v) { setIntProp(Prop::minWidth, v); }
    void setCursor(std::string_view c) { setTextProp(Prop::cursor, c); }
    void setFont(const Font& f) { setFontProp(Prop::font, f); }
    void setFontSize(int px);
    int fontSize() const;
    void setColor(std::string_view css) { setTextProp(Prop::color, css); }
    void setFontColor(std::string_view css) { setTextProp(Prop::fontColor, css); }
    void setTabOrder(int v) { setIntProp(Prop::tabOrder, v); }
    // A number of the application's own, never sent to the browser.
    int tag = 0;
    // Whether the handlers of the control's events may wait: write to the database (which may be
    // locked by another writer) or hash a password. Such events run on the blocking pool; all
    // others on the I/O thread that read them, where nothing may wait.
    bool mayWait = false;

    // Visible and enabled, together with every container it is shown in.
    bool reachable() const;

    std::function<void(Control& sender)> onClick;
    std::function<void(Control& sender)> onDblClick;
    // Runs the click handler as if the user had clicked.
    void click();

    // --- used by the session when talking to the browser ---
    // Every property as the browser receives it.
    Json props() const { return props_.toJson(props_.presentMask()); }
    bool changed() const noexcept { return changed_ != 0; }
    // Appends the properties changed since the last call as a JSON object's text, and forgets
    // them.
    void takeChanges(std::string& out);
    void forgetChanges() noexcept { changed_ = 0; }
    // A value typed or chosen in the browser; applied without being echoed back.
    virtual void applyValue(const ValueChange& value);
    // Runs the handler of a browser event; false when the control has none for that type.
    virtual bool dispatch(const PageEvent& event);
    virtual bool isForm() const noexcept { return false; }

protected:
    Control(Control& parent, std::string name, const char* type);
    // For forms: no parent, registered with the session.
    Control(Session& session, Form& self, std::string name, const char* type);

    // Set and record the change (none when the value is the one held).
    void setIntProp(Prop p, int v) { note(p, props_.setInt(p, v)); }
    void setFlagProp(Prop p, bool v) { note(p, props_.setFlag(p, v)); }
    void setTextProp(Prop p, std::string_view v) { note(p, props_.setText(p, v)); }
    void setFontProp(Prop p, const Font& v) { note(p, props_.setFont(p, v)); }
    void setListProp(Prop p, Json v) { note(p, props_.setList(p, std::move(v))); }
    // Record a value without marking it changed: a default, or what the browser sent.
    Properties& quietly() noexcept { return props_; }
    const Properties& properties() const noexcept { return props_; }

private:
    void note(Prop p, bool differs);

    Session* session_;
    Form* owner_;
    Control* parent_;
    std::string name_;
    const char* type_;
    int id_;
    std::uint64_t changed_ = 0;  // a bit per Prop
    Properties props_;
};

}  // namespace ui
