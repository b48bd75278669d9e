#include "ui/answer_builder.hpp"

#include <algorithm>

#include "ui/form.hpp"

namespace ui {

void AnswerBuilder::formDiscarded(int form) {
    if (auto sent = std::find(sentForms_.begin(), sentForms_.end(), form); sent != sentForms_.end()) {
        sentForms_.erase(sent);
        removedForms_.push_back(form);
    }
}

Json AnswerBuilder::describeForm(Form& form, const ControlTable& controls) {
    Json described = Json::array();
    for (auto& [id, c] : controls) {
        if (&c->owner() != &form || c == &form) continue;
        described.push_back({{"id", c->id()}, {"type", c->type()}, {"name", c->name()},
                             {"parent", c->parent()->id()}, {"props", c->props()}});
        c->forgetChanges();
    }
    form.forgetChanges();
    return Json{{"op", "form"}, {"id", form.id()}, {"name", form.name()},
                {"kind", form.kind() == FormKind::Page ? "page" : "dialog"}, {"props", form.props()},
                {"controls", std::move(described)}};
}

std::string AnswerBuilder::build(long seq, const std::vector<std::unique_ptr<Form>>& forms, const ControlTable& controls) {
    // {"changes":[...],"seq":N}, each change's keys in the order Json keeps them (sorted).
    // Room for a tick's answer (one caption set) at once; the session keeps the answer, so no more.
    std::string out;
    out.reserve(160);
    out = "{\"changes\":[";
    auto next = [&out]() -> std::string& {
        if (out.back() != '[') out += ',';
        return out;
    };
    for (auto& f : forms) {
        if (std::find(sentForms_.begin(), sentForms_.end(), f->id()) != sentForms_.end()) continue;
        sentForms_.push_back(f->id());
        next() += jsonText(describeForm(*f, controls));
    }
    for (int id : changed_) {
        Control* c = controls.find(id);
        if (!c || !c->changed()) continue;
        next() += "{\"id\":";
        out += std::to_string(id);
        out += ",\"op\":\"set\",\"props\":";
        c->takeChanges(out);
        out += '}';
    }
    // An idle session keeps no room for the next answer's changes.
    changed_ = {};
    for (int id : removedForms_) next() += "{\"id\":" + std::to_string(id) + ",\"op\":\"remove\"}";
    removedForms_ = {};
    for (auto& op : ops_) next() += jsonText(op);
    ops_ = {};
    out += "],\"seq\":" + std::to_string(seq) + "}";
    return out;
}

}  // namespace ui
