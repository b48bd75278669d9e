#pragma once
// The controls of one session by id. Controls register in the order they are made and ids only
// grow, so the table stays sorted by id and in creation order at once.
#include <algorithm>
#include <utility>
#include <vector>

namespace ui {

class Control;

class ControlTable {
public:
    using Entry = std::pair<int, Control*>;

    int add(Control& c) {
        const int id = nextId_++;
        entries_.emplace_back(id, &c);
        return id;
    }
    void remove(int id) noexcept {
        auto it = entryOf(id);
        if (it != entries_.end() && it->first == id) entries_.erase(it);
    }
    Control* find(int id) const {
        auto it = entryOf(id);
        return it == entries_.end() || it->first != id ? nullptr : it->second;
    }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry>::const_iterator entryOf(int id) const {
        return std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, int i) { return e.first < i; });
    }

    std::vector<Entry> entries_;
    int nextId_ = 1;
};

}  // namespace ui
