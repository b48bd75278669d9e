/*
 * Gives each kind of control its defaults, its setters and its answer to browser input.
 * Constructors store defaults quietly, so they are part of the full property set without being
 * marked as changes, while setters record theirs for the next answer. Input comes back by two
 * ways: applyValue checks and stores a typed text or chosen row without echoing it, and dispatch
 * runs the handlers for events. An upload also keeps the session's upload store in step with its
 * window, from execute until closeWindow or destruction.
 */
#include "ui/controls.hpp"

#include "ui/application.hpp"
#include "ui/session.hpp"

namespace ui {

namespace {
const char* alignName(Align a) {
    switch (a) {
        case Align::Center: return "center";
        case Align::Right: return "right";
        default: return "left";
    }
}
}  // namespace

Label::Label(Control& parent, std::string name) : Control(parent, std::move(name), "label") {
    quietly().setText(Prop::text, "");
    quietly().setFlag(Prop::wrap, false);
}
void Label::setAlign(Align a) { setTextProp(Prop::align, alignName(a)); }

Button::Button(Control& parent, std::string name) : Button(parent, std::move(name), "button") {}
// Lets a derived button pass its own type name. Control keeps the pointer, not a copy, so the name
// must outlive the control, as a literal does.
Button::Button(Control& parent, std::string name, const char* type)
    : Control(parent, std::move(name), type) {
    quietly().setText(Prop::caption, "");
}

SpeedButton::SpeedButton(Control& parent, std::string name) : Button(parent, std::move(name), "speedbutton") {}

Edit::Edit(Control& parent, std::string name) : Control(parent, std::move(name), "edit") {
    quietly().setText(Prop::text, "");
}
void Edit::setAlign(Align a) { setTextProp(Prop::align, alignName(a)); }
namespace {
// The front of the text within both bounds, never cutting a UTF-8 sequence apart.
std::string_view boundedText(std::string_view text, std::size_t maxCharacters, std::size_t maxBytes) {
    // Each round adds one whole character or stops. For "aé" (3 bytes) with maxBytes 2, "a" brings
    // bytes to 1, "é" would end at 3, and the result is "a".
    std::size_t bytes = 0;
    for (std::size_t characters = 0; bytes < text.size() && characters < maxCharacters; ++characters) {
        // Takes the lead byte and up to three continuation bytes (those of the form 10xxxxxx), the
        // longest sequence UTF-8 has.
        std::size_t next = bytes + 1;
        while (next < text.size() && next - bytes < 4 && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        if (next > maxBytes) break;
        bytes = next;
    }
    return text.substr(0, bytes);
}
}  // namespace

void Edit::applyValue(const ValueChange& value) {
    if (!value.text) return;
    const int maxLength = properties().has(Prop::maxLength) ? properties().intValue(Prop::maxLength) : 0;
    // Without a positive maxLength only the byte bound matters: a character takes at least one
    // byte, so this count cannot be exceeded first.
    const std::size_t characters = maxLength > 0 ? static_cast<std::size_t>(maxLength) : kMaxTextBytes;
    quietly().setText(Prop::text, boundedText(*value.text, characters, kMaxTextBytes));
}

Image::Image(Control& parent, std::string name) : Control(parent, std::move(name), "image") {}

Panel::Panel(Control& parent, std::string name) : Control(parent, std::move(name), "panel") {}

ProgressBar::ProgressBar(Control& parent, std::string name) : Control(parent, std::move(name), "progress") {
    quietly().setInt(Prop::min, 0);
    quietly().setInt(Prop::max, 100);
    quietly().setInt(Prop::position, 0);
}

void SpeedButton::setGlyph(std::string_view url) { setTextProp(Prop::glyph, session().application().assetUrl(url)); }
void Image::setSource(std::string_view url) { setTextProp(Prop::src, session().application().assetUrl(url)); }
void ProgressBar::setRange(int min, int max) {
    setIntProp(Prop::min, min);
    setIntProp(Prop::max, max);
}

Grid::Grid(Control& parent, std::string name) : Control(parent, std::move(name), "grid") {
    quietly().setList(Prop::columns, Json::array());
    quietly().setList(Prop::rows, Json::array());
    // -1 stands for no row, as row numbers start at 0.
    quietly().setInt(Prop::selected, -1);
}

// The list is compared and sent as a whole, so setting equal columns again records no change.
void Grid::setColumns(const std::vector<GridColumn>& columns) {
    Json list = Json::array();
    for (const auto& c : columns) {
        list.push_back({{"field", c.field}, {"title", c.title}, {"width", c.width},
                        {"align", alignName(c.align)}, {"visible", c.visible}});
    }
    setListProp(Prop::columns, std::move(list));
}

void Grid::setColumnVisible(std::size_t index, bool visible) {
    // Changes a copy: editing the held list in place would leave setListProp nothing to compare,
    // and the change would not be recorded.
    Json columns = properties().list(Prop::columns);
    if (index >= columns.size()) throw std::out_of_range("grid column " + std::to_string(index));
    columns[index]["visible"] = visible;
    setListProp(Prop::columns, std::move(columns));
}

bool Grid::columnVisible(std::size_t index) const {
    const Json& columns = properties().list(Prop::columns);
    // An index past the end is simply not visible here, where setColumnVisible throws.
    return index < columns.size() && columns[index].value("visible", true);
}

// The selection is stored as given, without a check against the rows, and onSelect does not run.
void Grid::setRows(const std::vector<std::vector<std::string>>& rows, int selected) {
    setListProp(Prop::rows, rows);
    setIntProp(Prop::selected, selected);
}

std::size_t Grid::rowCount() const { return properties().list(Prop::rows).size(); }

void Grid::setCellFont(const Font& f) { setFontProp(Prop::cellFont, f); }
void Grid::setTitleFont(const Font& f) { setFontProp(Prop::titleFont, f); }

void Grid::applyValue(const ValueChange& value) {
    if (!value.row) return;
    const int row = *value.row;
    // With 3 rows, -1 to 2 are accepted. The row already selected is dropped too, so onSelect runs
    // only for a real change.
    if (row < -1 || row >= static_cast<int>(rowCount()) || row == selected()) return;
    // Stored before the handler runs, so that it finds the new row selected.
    quietly().setInt(Prop::selected, row);
    if (onSelect) onSelect(*this, row);
}

bool Grid::dispatch(const PageEvent& event) {
    if (event.type == "cellclick") {
        if (onCellClick) onCellClick(*this);
        // A cell click counts as handled even without a handler, unlike the base's click, which
        // then returns false.
        return true;
    }
    return Control::dispatch(event);
}

Timer::Timer(Control& parent, std::string name) : Control(parent, std::move(name), "timer") {
    quietly().setInt(Prop::interval, 1000);
}

bool Timer::dispatch(const PageEvent& event) {
    // Other events are refused without asking Control::dispatch, so a browser click does not run a
    // timer's onClick.
    if (event.type != "timer") return false;
    if (onTimer) onTimer(*this);
    return true;
}

HtmlArea::HtmlArea(Control& parent, std::string name) : Control(parent, std::move(name), "html") {
    quietly().setText(Prop::html, "");
}

UrlFrame::UrlFrame(Control& parent, std::string name) : Control(parent, std::move(name), "urlframe") {
    quietly().setText(Prop::url, "");
}

ScreenMask::ScreenMask(Control& parent, std::string name) : Control(parent, std::move(name), "mask") {
    quietly().setInt(Prop::trigger, 0);
    quietly().setInt(Prop::target, 0);
    quietly().setText(Prop::text, "");
}

Upload::Upload(Control& parent, std::string name) : Control(parent, std::move(name), "upload") {
    // Its completion handler stores the received file.
    mayWait = true;
    quietly().setFlag(Prop::open, false);
}

// Runs before the base destructor, while id() and the session are still there to use, and ends the
// taking of uploads for this id.
Upload::~Upload() { session().uploads().acceptUploads(id(), false); }

void Upload::setTexts(std::string_view browse, std::string_view send, std::string_view cancel,
                      std::string_view waitTitle, std::string_view waitText, std::string_view doneTitle,
                      std::string_view noFile, std::string_view errorTitle) {
    setTextProp(Prop::browse, browse);
    setTextProp(Prop::send, send);
    setTextProp(Prop::cancel, cancel);
    setTextProp(Prop::waitTitle, waitTitle);
    setTextProp(Prop::waitText, waitText);
    setTextProp(Prop::doneTitle, doneTitle);
    setTextProp(Prop::noFile, noFile);
    setTextProp(Prop::errorTitle, errorTitle);
}

// Uploads are accepted from here on, before the answer carrying the open flag is made, so the
// browser cannot be ahead of the server.
void Upload::execute() {
    session().uploads().acceptUploads(id(), true);
    setFlagProp(Prop::open, true);
}

void Upload::closeWindow() {
    session().uploads().acceptUploads(id(), false);
    setFlagProp(Prop::open, false);
}

bool Upload::dispatch(const PageEvent& event) {
    const std::string& type = event.type;
    if (type == "uploadcancel") {
        closeWindow();
        return true;
    }
    // An "uploaded" event for a window no longer open is refused before its token is looked at.
    if (type != "uploaded" || !isOpen()) return false;
    auto file = session().uploads().takeUpload(id(), event.token);
    // Thrown before closeWindow, so a wrong token leaves the window open and uploads accepted.
    if (!file) throw ProtocolError("unknown upload token");
    // Closed before the handler runs, so a handler may call execute() to ask for another file;
    // closing afterwards would undo that.
    closeWindow();
    if (onCompleted) onCompleted(*this, *file);
    return true;
}

}  // namespace ui
