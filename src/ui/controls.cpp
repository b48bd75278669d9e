#include "ui/controls.hpp"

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

Json fontJson(const Font& f) { return Json{{"name", f.name}, {"size", f.size}, {"bold", f.bold}}; }
}  // namespace

Label::Label(Control& parent, std::string name) : Control(parent, std::move(name), "label") {
    setQuietly("text", "");
    setQuietly("wrap", false);
}
void Label::setAlign(Align a) { set("align", alignName(a)); }

Button::Button(Control& parent, std::string name) : Button(parent, std::move(name), "button") {}
Button::Button(Control& parent, std::string name, std::string_view type)
    : Control(parent, std::move(name), type) {
    setQuietly("caption", "");
}

SpeedButton::SpeedButton(Control& parent, std::string name) : Button(parent, std::move(name), "speedbutton") {}

Edit::Edit(Control& parent, std::string name) : Control(parent, std::move(name), "edit") {
    setQuietly("text", "");
}
void Edit::setAlign(Align a) { set("align", alignName(a)); }
void Edit::applyValue(const Json& value) {
    if (auto it = value.find("text"); it != value.end() && it->is_string()) setQuietly("text", *it);
}

Image::Image(Control& parent, std::string name) : Control(parent, std::move(name), "image") {}

Panel::Panel(Control& parent, std::string name) : Control(parent, std::move(name), "panel") {}

ProgressBar::ProgressBar(Control& parent, std::string name) : Control(parent, std::move(name), "progress") {
    setQuietly("min", 0);
    setQuietly("max", 100);
    setQuietly("position", 0);
}
void ProgressBar::setRange(int min, int max) {
    set("min", min);
    set("max", max);
}

Grid::Grid(Control& parent, std::string name) : Control(parent, std::move(name), "grid") {
    setQuietly("columns", Json::array());
    setQuietly("rows", Json::array());
    setQuietly("selected", -1);
}

void Grid::setColumns(const std::vector<GridColumn>& columns) {
    Json list = Json::array();
    for (const auto& c : columns) {
        list.push_back({{"field", c.field}, {"title", c.title}, {"width", c.width},
                        {"align", alignName(c.align)}, {"visible", c.visible}});
    }
    set("columns", std::move(list));
}

void Grid::setColumnVisible(std::size_t index, bool visible) {
    Json columns = prop("columns");
    if (index >= columns.size()) throw std::out_of_range("grid column " + std::to_string(index));
    columns[index]["visible"] = visible;
    set("columns", std::move(columns));
}

bool Grid::columnVisible(std::size_t index) const {
    const Json& columns = prop("columns");
    return index < columns.size() && columns[index].value("visible", true);
}

void Grid::setRows(const std::vector<std::vector<std::string>>& rows, int selected) {
    set("rows", rows);
    set("selected", selected);
}

std::size_t Grid::rowCount() const { return prop("rows").size(); }

void Grid::setCellFont(const Font& f) { set("cellFont", fontJson(f)); }
void Grid::setTitleFont(const Font& f) { set("titleFont", fontJson(f)); }

void Grid::applyValue(const Json& value) {
    auto it = value.find("row");
    if (it == value.end() || !it->is_number_integer()) return;
    const int row = it->get<int>();
    if (row < -1 || row >= static_cast<int>(rowCount()) || row == selected()) return;
    setQuietly("selected", row);
    if (onSelect) onSelect(*this, row);
}

bool Grid::dispatch(const Json& event) {
    if (event.value("type", "") == "cellclick") {
        if (onCellClick) onCellClick(*this);
        return true;
    }
    return Control::dispatch(event);
}

Timer::Timer(Control& parent, std::string name) : Control(parent, std::move(name), "timer") {
    setQuietly("interval", 1000);
}

bool Timer::dispatch(const Json& event) {
    if (event.value("type", "") != "timer") return false;
    if (onTimer) onTimer(*this);
    return true;
}

HtmlArea::HtmlArea(Control& parent, std::string name) : Control(parent, std::move(name), "html") {
    setQuietly("html", "");
}

UrlFrame::UrlFrame(Control& parent, std::string name) : Control(parent, std::move(name), "urlframe") {
    setQuietly("url", "");
}

ScreenMask::ScreenMask(Control& parent, std::string name) : Control(parent, std::move(name), "mask") {
    setQuietly("trigger", 0);
    setQuietly("target", 0);
    setQuietly("text", "");
}

Upload::Upload(Control& parent, std::string name) : Control(parent, std::move(name), "upload") {
    setQuietly("open", false);
}

Upload::~Upload() { session().acceptUploads(id(), false); }

void Upload::setTexts(std::string_view browse, std::string_view send, std::string_view cancel,
                      std::string_view waitTitle, std::string_view waitText, std::string_view doneTitle,
                      std::string_view noFile, std::string_view errorTitle) {
    set("browse", browse);
    set("send", send);
    set("cancel", cancel);
    set("waitTitle", waitTitle);
    set("waitText", waitText);
    set("doneTitle", doneTitle);
    set("noFile", noFile);
    set("errorTitle", errorTitle);
}

void Upload::execute() {
    session().acceptUploads(id(), true);
    set("open", true);
}

void Upload::closeWindow() {
    session().acceptUploads(id(), false);
    set("open", false);
}

bool Upload::dispatch(const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "uploadcancel") {
        closeWindow();
        return true;
    }
    if (type != "uploaded" || !isOpen()) return false;
    auto file = session().takeUpload(id(), event.value("token", ""));
    if (!file) throw ProtocolError("unknown upload token");
    closeWindow();
    if (onCompleted) onCompleted(*this, *file);
    return true;
}

}  // namespace ui
