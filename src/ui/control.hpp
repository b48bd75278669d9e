#pragma once
// The base of every control and form: a session-unique id, a name, a place in the tree of
// containers, and properties whose changes are recorded so that an answer carries only them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ui {

using Json = nlohmann::json;

class Form;
class Session;

struct Font {
    std::string name;
    int size = 0;  // px; 0 keeps the inherited size
    bool bold = false;
};

// Which edges of its parent a control keeps its distance to when the parent is resized.
struct Anchors {
    bool left = true, top = true, right = false, bottom = false;
};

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

    int left() const { return intProp("left"); }
    int top() const { return intProp("top"); }
    int width() const { return intProp("width"); }
    int height() const { return intProp("height"); }
    void setLeft(int v) { set("left", v); }
    void setTop(int v) { set("top", v); }
    void setWidth(int v) { set("width", v); }
    void setHeight(int v) { set("height", v); }
    void setBounds(int left, int top, int width, int height);
    bool visible() const { return boolProp("visible"); }
    void setVisible(bool v) { set("visible", v); }
    bool enabled() const { return boolProp("enabled"); }
    void setEnabled(bool v) { set("enabled", v); }
    void setAnchors(Anchors a);
    void setMinWidth(int v) { set("minWidth", v); }
    void setCursor(std::string_view c) { set("cursor", c); }
    void setFont(const Font& f);
    void setFontSize(int px);
    int fontSize() const;
    void setColor(std::string_view css) { set("color", css); }
    void setFontColor(std::string_view css) { set("fontColor", css); }
    void setTabOrder(int v) { set("tabOrder", v); }
    // A number of the application's own, never sent to the browser.
    int tag = 0;

    // Visible and enabled, together with every container it is shown in.
    bool reachable() const;

    std::function<void(Control& sender)> onClick;
    std::function<void(Control& sender)> onDblClick;
    // Runs the click handler as if the user had clicked.
    void click();

    // --- used by the session when talking to the browser ---
    const Json& props() const noexcept { return props_; }
    bool changed() const noexcept { return !changed_.empty(); }
    // The changed properties since the last call, and forgets them.
    Json takeChanges();
    void forgetChanges() noexcept { changed_.clear(); }
    // A value typed or chosen in the browser; applied without being echoed back.
    virtual void applyValue(const Json& value);
    // Runs the handler of a browser event; false when the control has none for that type.
    virtual bool dispatch(const Json& event);
    virtual bool isForm() const noexcept { return false; }

protected:
    Control(Control& parent, std::string name, std::string_view type);
    // For forms: no parent, registered with the session.
    Control(Session& session, Form& self, std::string name, std::string_view type);

    void set(const char* key, Json value);
    // Records a value without marking it changed (it came from the browser).
    void setQuietly(const char* key, Json value) { props_[key] = std::move(value); }
    const Json& prop(const char* key) const;
    int intProp(const char* key) const;
    bool boolProp(const char* key) const;
    std::string stringProp(const char* key) const;

private:
    void markChanged(const char* key);

    Session* session_;
    Form* owner_;
    Control* parent_;
    std::string name_;
    std::string_view type_;
    int id_;
    Json props_ = Json::object();
    std::vector<std::string> changed_;
};

}  // namespace ui
