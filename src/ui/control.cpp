/*
 * Stores the property values of controls by kind and hands the browser only what changed. A setter
 * puts a value into Properties, which answers whether it differs; note then sets the property's
 * bit in changed_ and tells the session when it is the first bit since the last take. takeChanges
 * writes the marked properties as JSON and clears the mask, which arms that notice again. The
 * kProps table gives a property its name and kind, and the kind picks both storage and JSON form.
 * Constructors register the control with its session, and the destructor takes it out.
 */
#include "ui/control.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "ui/form.hpp"
#include "ui/session.hpp"

namespace ui {

namespace {
struct PropInfo {
    const char* name;
    Properties::Kind kind;
};

using K = Properties::Kind;
// In the order of Prop.
constexpr std::array<PropInfo, static_cast<std::size_t>(Prop::count)> kProps{{
    {"left", K::Int}, {"top", K::Int}, {"width", K::Int}, {"height", K::Int}, {"visible", K::Flag},
    {"enabled", K::Flag}, {"anchors", K::Anchors}, {"minWidth", K::Int}, {"cursor", K::Text},
    {"font", K::Font}, {"color", K::Text}, {"fontColor", K::Text}, {"tabOrder", K::Int},
    {"parent", K::Int},
    {"text", K::Text}, {"align", K::Text}, {"wrap", K::Flag}, {"caption", K::Text}, {"glyph", K::Text},
    {"password", K::Flag}, {"placeholder", K::Text}, {"autocomplete", K::Text}, {"border", K::Flag}, {"src", K::Text},
    {"stretch", K::Flag}, {"center", K::Flag}, {"proportional", K::Flag}, {"transparent", K::Flag},
    {"position", K::Int}, {"min", K::Int}, {"max", K::Int}, {"columns", K::List}, {"rows", K::List},
    {"selected", K::Int}, {"loading", K::Text}, {"cellFont", K::Font}, {"titleFont", K::Font},
    {"stripes", K::Flag}, {"interval", K::Int}, {"html", K::Text}, {"url", K::Text},
    {"trigger", K::Int}, {"target", K::Int}, {"open", K::Flag}, {"title", K::Text},
    {"browse", K::Text}, {"send", K::Text}, {"cancel", K::Text}, {"waitTitle", K::Text},
    {"waitText", K::Text}, {"doneTitle", K::Text}, {"noFile", K::Text}, {"errorTitle", K::Text},
    {"filter", K::Text}, {"maxLength", K::Int},
    {"kind", K::Text}, {"modal", K::Flag}, {"border", K::Text}, {"windowHeight", K::Int},
}};

// Indexes the table by the enum's value, so a row added to Prop needs its row at the same place in
// kProps; Prop::count itself is no valid argument.
const PropInfo& info(Prop p) { return kProps[static_cast<std::size_t>(p)]; }

// Runs before a setter touches its storage, so a call of the wrong kind throws and leaves the held
// value as it was.
void expectKind(Prop p, K kind) {
    if (info(p).kind != kind) throw std::logic_error(std::string("property ") + info(p).name + " set with a value of another type");
}

Json fontJson(const Font& f) { return Json{{"name", f.name}, {"size", f.size}, {"bold", f.bold}}; }

// Anchors are kept as four bits: left, top, right, bottom.
int anchorBits(Anchors a) { return (a.left ? 1 : 0) | (a.top ? 2 : 0) | (a.right ? 4 : 0) | (a.bottom ? 8 : 0); }
// Bits 5 (1 + 4) give ["left","right"]; bits 0 give an empty array, not null.
Json anchorsJson(int bits) {
    Json list = Json::array();
    if (bits & 1) list.push_back("left");
    if (bits & 2) list.push_back("top");
    if (bits & 4) list.push_back("right");
    if (bits & 8) list.push_back("bottom");
    return list;
}

// A form owns what is made directly in it; a control made inside a panel takes the panel's owner,
// so nesting at any depth leads to the same form.
Form* ownerOf(Control& parent) {
    return parent.isForm() ? static_cast<Form*>(&parent) : &parent.owner();
}
}  // namespace

const char* propName(Prop p) noexcept { return info(p).name; }

Properties::Kind Properties::kindOf(Prop p) noexcept { return info(p).kind; }

// The pointer leads into the vector and is good only until the next property is added, which may
// move the entries.
Properties::Number* Properties::findNumber(Prop p) noexcept {
    auto it = std::find_if(numbers_.begin(), numbers_.end(), [p](const Number& n) { return n.key == p; });
    return it == numbers_.end() ? nullptr : &*it;
}
const Properties::Number* Properties::findNumber(Prop p) const noexcept {
    return const_cast<Properties*>(this)->findNumber(p);
}
Properties::Value* Properties::findValue(Prop p) noexcept {
    auto it = std::find_if(values_.begin(), values_.end(), [p](const Value& v) { return v.key == p; });
    return it == values_.end() ? nullptr : &*it;
}
const Properties::Value* Properties::findValue(Prop p) const noexcept {
    return const_cast<Properties*>(this)->findValue(p);
}

// An absent property reads as 0, the same as a stored 0; has() tells the two apart.
int Properties::intValue(Prop p) const noexcept {
    const Number* n = findNumber(p);
    return n ? n->value : 0;
}

// Absent properties and those of another kind share one static empty string, so a reference can be
// returned in every case.
const std::string& Properties::text(Prop p) const noexcept {
    static const std::string none;
    const Value* v = findValue(p);
    const auto* s = v ? std::get_if<std::string>(&v->value) : nullptr;
    return s ? *s : none;
}

const Font* Properties::font(Prop p) const noexcept {
    const Value* v = findValue(p);
    return v ? std::get_if<Font>(&v->value) : nullptr;
}

const Json& Properties::list(Prop p) const noexcept {
    static const Json none;
    const Value* v = findValue(p);
    const auto* j = v ? std::get_if<Json>(&v->value) : nullptr;
    return j ? *j : none;
}

bool Properties::setInt(Prop p, int v) {
    // Anchors are held as a number too, so their kind is let through here besides Int.
    if (kindOf(p) != K::Anchors) expectKind(p, K::Int);
    if (Number* n = findNumber(p)) {
        if (n->value == v) return false;
        n->value = v;
        return true;
    }
    numbers_.push_back(Number{p, v});
    present_ |= bit(p);
    return true;
}

bool Properties::setFlag(Prop p, bool v) {
    expectKind(p, K::Flag);
    // Without the has() test, a first false would look equal to the cleared bit of a flag not yet
    // set and would not be reported.
    const bool differs = !has(p) || flag(p) != v;
    present_ |= bit(p);
    flags_ = v ? flags_ | bit(p) : flags_ & ~bit(p);
    return differs;
}

template <class T>
bool Properties::setValue(Prop p, T&& v) {
    // An entry found is overwritten in place, so a key has at most one entry and its present bit
    // needs setting only on the first insertion.
    if (Value* held = findValue(p)) {
        if (auto* same = std::get_if<std::decay_t<T>>(&held->value); same && *same == v) return false;
        held->value = std::forward<T>(v);
        return true;
    }
    values_.push_back(Value{p, std::forward<T>(v)});
    present_ |= bit(p);
    return true;
}

bool Properties::setText(Prop p, std::string_view v) {
    expectKind(p, K::Text);
    if (Value* held = findValue(p)) {
        if (auto* same = std::get_if<std::string>(&held->value)) {
            if (*same == v) return false;
            // In place: a text that changes at every tick (a clock) keeps its buffer.
            same->assign(v);
            return true;
        }
    }
    return setValue(p, std::string(v));
}

bool Properties::setFont(Prop p, const Font& v) {
    expectKind(p, K::Font);
    return setValue(p, Font(v));
}

bool Properties::setList(Prop p, Json v) {
    expectKind(p, K::List);
    return setValue(p, std::move(v));
}

Json Properties::toJson(Prop p) const {
    switch (kindOf(p)) {
        case K::Int: return intValue(p);
        case K::Flag: return flag(p);
        case K::Text: return text(p);
        case K::Anchors: return anchorsJson(intValue(p));
        case K::Font: return font(p) ? fontJson(*font(p)) : Json();
        case K::List: return list(p);
    }
    return Json();
}

Json Properties::toJson(std::uint64_t mask) const {
    Json out = Json::object();
    // Properties without a value are dropped from the mask, so they are left out rather than sent
    // as 0 or an empty text.
    mask &= present_;
    for (unsigned i = 0; mask; ++i, mask >>= 1) {
        if (mask & 1) {
            const auto p = static_cast<Prop>(i);
            // The loop goes up in Prop order, so when both border and formBorder are in the mask,
            // the later formBorder overwrites the shared key "border".
            out[propName(p)] = toJson(p);
        }
    }
    return out;
}

namespace {
// The properties in the order of their names, as a Json object keeps its keys; of two with one
// name, the later in Prop comes last.
std::array<Prop, kProps.size()> propsByName() {
    std::array<Prop, kProps.size()> order;
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<Prop>(i);
    // The sort must be stable: it keeps border before formBorder, and appendJson relies on equal
    // names being neighbours with the later Prop last.
    std::stable_sort(order.begin(), order.end(),
                     [](Prop a, Prop b) { return std::string_view(propName(a)) < std::string_view(propName(b)); });
    return order;
}
}  // namespace

void Properties::appendJson(std::string& out, std::uint64_t mask) const {
    static const std::array<Prop, kProps.size()> byName = propsByName();
    mask &= present_;
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < byName.size(); ++i) {
        const Prop p = byName[i];
        if (!(mask & bit(p))) continue;
        // Of two properties of one name in the mask, the later one's value is the key's, as in
        // toJson.
        if (i + 1 < byName.size() && std::string_view(propName(byName[i + 1])) == propName(p) &&
            (mask & bit(byName[i + 1])))
            continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += propName(p);
        out += "\":";
        // The common kinds are written straight into the text; anchors, fonts and lists go through
        // a Json value first.
        switch (kindOf(p)) {
            case K::Int: out += std::to_string(intValue(p)); break;
            case K::Flag: out += flag(p) ? "true" : "false"; break;
            case K::Text: appendJsonString(out, text(p)); break;
            default: out += jsonText(toJson(p));
        }
    }
    out += '}';
}

// Members are initialised in the order they are declared, so registerControl gets the control
// before changed_ and props_ exist and must not read or set properties. The defaults below go to
// props_ directly, past note, and so do not count as changes.
Control::Control(Control& parent, std::string name, const char* type)
    : session_(&parent.session()), owner_(ownerOf(parent)), parent_(&parent), name_(std::move(name)),
      type_(type), id_(session_->registerControl(*this)) {
    props_.setInt(Prop::left, 0);
    props_.setInt(Prop::top, 0);
    props_.setInt(Prop::width, 0);
    props_.setInt(Prop::height, 0);
    props_.setFlag(Prop::visible, true);
    props_.setFlag(Prop::enabled, true);
}

Control::Control(Session& session, Form& self, std::string name, const char* type)
    : session_(&session), owner_(&self), parent_(nullptr), name_(std::move(name)), type_(type),
      id_(session.registerControl(*this)) {
    // A form starts hidden, unlike other controls, so nothing in it is reachable until the form is
    // made visible.
    props_.setFlag(Prop::visible, false);
    props_.setFlag(Prop::enabled, true);
}

// The session is used here, so it must outlive its controls.
Control::~Control() { session_->unregisterControl(*this); }

Form& Control::shownIn() const noexcept {
    const Control* c = this;
    while (c->parent_) c = c->parent_;
    // The cast holds because only the constructor for forms leaves parent_ null, so the top of the
    // chain is a form.
    return *const_cast<Form*>(static_cast<const Form*>(c));
}

// The new parent must not be the control itself or lie inside it: shownIn and reachable climb
// until they meet a null parent and would not end on a ring. The owner stays the same.
void Control::setParent(Control& parent) {
    if (&parent == parent_) return;
    parent_ = &parent;
    setIntProp(Prop::parent, parent.id());
}

void Control::setBounds(int left, int top, int width, int height) {
    setLeft(left);
    setTop(top);
    setWidth(width);
    setHeight(height);
}

// The default Anchors give 1 + 2 = 3. Setting them for the first time still counts as a change,
// since no anchors were held before.
void Control::setAnchors(Anchors a) { note(Prop::anchors, props_.setInt(Prop::anchors, anchorBits(a))); }

// Works on a copy of the whole font, so name and weight survive and setFont's comparison sees the
// old size against the new.
void Control::setFontSize(int px) {
    const Font* held = props_.font(Prop::font);
    Font font = held ? *held : Font{};
    font.size = px;
    setFontProp(Prop::font, font);
}

int Control::fontSize() const {
    const Font* held = props_.font(Prop::font);
    return held ? held->size : 0;
}

bool Control::reachable() const {
    for (const Control* c = this; c; c = c->parent_) {
        if (!c->visible() || !c->enabled()) return false;
    }
    return true;
}

// Does not ask whether the control is reachable; a caller that cares checks first.
void Control::click() {
    if (onClick) onClick(*this);
}

// With nothing changed it still appends "{}", so the text stays valid JSON.
void Control::takeChanges(std::string& out) {
    props_.appendJson(out, changed_);
    changed_ = 0;
}

void Control::applyValue(const ValueChange&) {}

bool Control::dispatch(const PageEvent& event) {
    if (event.type == "click" && onClick) {
        onClick(*this);
        return true;
    }
    if (event.type == "dblclick" && onDblClick) {
        onDblClick(*this);
        return true;
    }
    return false;
}

// The test for an empty mask must come before the bit is set, or the session would not hear of the
// first change. Left going 0 to 5 and then top 0 to 7 notifies once and leaves two bits.
void Control::note(Prop p, bool differs) {
    if (!differs) return;
    if (changed_ == 0) session_->noteChanged(*this);
    changed_ |= Properties::bit(p);
}

}  // namespace ui
