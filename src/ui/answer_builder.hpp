#pragma once
// What the next answer of a session tells the browser: the forms it has not been sent yet, the
// properties changed since the last answer, the forms discarded since, and the boxes, alerts
// and focus moves the handlers asked for. One per session, used on its strand only.
#include <memory>
#include <vector>

#include "ui/control_table.hpp"
#include "ui/control.hpp"

namespace ui {

class Form;

class AnswerBuilder {
public:
    void noteChanged(int control) { changed_.push_back(control); }
    // An operation for the browser in the order asked (confirm, alert, focus).
    void add(Json op) { ops_.push_back(std::move(op)); }
    // A form left the session; a browser that was sent it is told to remove it.
    void formDiscarded(int form);
    // The answer to the event of that seq, as its JSON text (what Json's dump would give, keys
    // in order, text that is not UTF-8 replaced); everything noted goes into it and is forgotten.
    // Written as text: a tick's answer is one "set", and building a tree to dump it cost more
    // than the tick's handler.
    std::string build(long seq, const std::vector<std::unique_ptr<Form>>& forms, const ControlTable& controls);

private:
    static Json describeForm(Form& form, const ControlTable& controls);

    std::vector<int> changed_;
    std::vector<int> sentForms_;
    std::vector<int> removedForms_;
    std::vector<Json> ops_;
};

}  // namespace ui
