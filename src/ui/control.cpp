#include "ui/control.hpp"

#include <algorithm>

#include "ui/form.hpp"
#include "ui/session.hpp"

namespace ui {

namespace {
Form* ownerOf(Control& parent) {
    return parent.isForm() ? static_cast<Form*>(&parent) : &parent.owner();
}
}  // namespace

Control::Control(Control& parent, std::string name, std::string_view type)
    : session_(&parent.session()), owner_(ownerOf(parent)), parent_(&parent), name_(std::move(name)),
      type_(type), id_(session_->registerControl(*this)) {
    props_["left"] = 0;
    props_["top"] = 0;
    props_["width"] = 0;
    props_["height"] = 0;
    props_["visible"] = true;
    props_["enabled"] = true;
}

Control::Control(Session& session, Form& self, std::string name, std::string_view type)
    : session_(&session), owner_(&self), parent_(nullptr), name_(std::move(name)), type_(type),
      id_(session.registerControl(*this)) {
    props_["visible"] = false;
    props_["enabled"] = true;
}

Control::~Control() { session_->unregisterControl(*this); }

Form& Control::shownIn() const noexcept {
    const Control* c = this;
    while (c->parent_) c = c->parent_;
    return *const_cast<Form*>(static_cast<const Form*>(c));
}

void Control::setParent(Control& parent) {
    if (&parent == parent_) return;
    parent_ = &parent;
    set("parent", parent.id());
}

void Control::setBounds(int left, int top, int width, int height) {
    setLeft(left);
    setTop(top);
    setWidth(width);
    setHeight(height);
}

void Control::setAnchors(Anchors a) {
    Json list = Json::array();
    if (a.left) list.push_back("left");
    if (a.top) list.push_back("top");
    if (a.right) list.push_back("right");
    if (a.bottom) list.push_back("bottom");
    set("anchors", std::move(list));
}

void Control::setFont(const Font& f) {
    Json font{{"name", f.name}, {"size", f.size}, {"bold", f.bold}};
    set("font", std::move(font));
}

void Control::setFontSize(int px) {
    Json font = props_.contains("font") ? props_["font"] : Json{{"name", ""}, {"size", 0}, {"bold", false}};
    font["size"] = px;
    set("font", std::move(font));
}

int Control::fontSize() const {
    auto it = props_.find("font");
    return it == props_.end() ? 0 : it->value("size", 0);
}

bool Control::reachable() const {
    for (const Control* c = this; c; c = c->parent_) {
        if (!c->boolProp("visible") || !c->boolProp("enabled")) return false;
    }
    return true;
}

void Control::click() {
    if (onClick) onClick(*this);
}

Json Control::takeChanges() {
    Json out = Json::object();
    for (const auto& key : changed_) out[key] = props_[key];
    changed_.clear();
    return out;
}

void Control::applyValue(const Json&) {}

bool Control::dispatch(const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "click" && onClick) {
        onClick(*this);
        return true;
    }
    if (type == "dblclick" && onDblClick) {
        onDblClick(*this);
        return true;
    }
    return false;
}

void Control::set(const char* key, Json value) {
    auto it = props_.find(key);
    if (it != props_.end() && *it == value) return;
    props_[key] = std::move(value);
    markChanged(key);
}

void Control::markChanged(const char* key) {
    if (changed_.empty()) session_->noteChanged(*this);
    if (std::find(changed_.begin(), changed_.end(), key) == changed_.end()) changed_.emplace_back(key);
}

const Json& Control::prop(const char* key) const {
    static const Json null;
    auto it = props_.find(key);
    return it == props_.end() ? null : *it;
}

int Control::intProp(const char* key) const {
    const Json& v = prop(key);
    return v.is_number() ? v.get<int>() : 0;
}

bool Control::boolProp(const char* key) const {
    const Json& v = prop(key);
    return v.is_boolean() && v.get<bool>();
}

std::string Control::stringProp(const char* key) const {
    const Json& v = prop(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace ui
