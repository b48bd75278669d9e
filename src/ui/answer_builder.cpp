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

Json AnswerBuilder::build(long seq, const std::vector<std::unique_ptr<Form>>& forms, const ControlTable& controls) {
    Json changes = Json::array();
    for (auto& f : forms) {
        if (std::find(sentForms_.begin(), sentForms_.end(), f->id()) != sentForms_.end()) continue;
        sentForms_.push_back(f->id());
        changes.push_back(describeForm(*f, controls));
    }
    for (int id : changed_) {
        Control* c = controls.find(id);
        if (!c || !c->changed()) continue;
        changes.push_back({{"op", "set"}, {"id", id}, {"props", c->takeChanges()}});
    }
    // An idle session keeps no room for the next answer's changes.
    changed_ = {};
    for (int id : removedForms_) changes.push_back({{"op", "remove"}, {"id", id}});
    removedForms_ = {};
    for (auto& op : ops_) changes.push_back(std::move(op));
    ops_ = {};
    return Json{{"seq", seq}, {"changes", std::move(changes)}};
}

}  // namespace ui
