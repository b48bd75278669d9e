/*
 * Keeps the rows of a listing in memory with the index of a current one, and reports changes
 * through onChange. open and reopen replace the rows from the database, while added, shareSaved
 * and removed only mirror writes made elsewhere. The index stays below the row count, or is 0
 * without rows.
 */
#include "store/dataset.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace store {

void FileQuery::open(const std::string& type, Scope scope, const std::string& user) {
    std::vector<FileRow> rows = listFiles(db_, type, scope, user);  // nothing changes when this throws
    type_ = type;
    scope_ = scope;
    user_ = user;
    rows_ = std::move(rows);
    current_ = 0;
    changed();
}

void FileQuery::reopen() {
    // The listing is read before the assignment, so a throw keeps the old rows and current row.
    rows_ = listFiles(db_, type_, scope_, user_);
    current_ = 0;
    changed();
}

std::optional<std::size_t> FileQuery::currentIndex() const noexcept {
    if (rows_.empty()) return std::nullopt;
    return current_;
}

const FileRow& FileQuery::current() const {
    if (rows_.empty()) throw std::logic_error("the list is empty: there is no current row");
    return rows_[current_];
}

void FileQuery::moveTo(std::size_t index) {
    if (rows_.empty()) return;
    // The empty check above keeps size() - 1 from wrapping; with 3 rows, index 9 becomes 2.
    index = std::min(index, rows_.size() - 1);
    if (index == current_) return;
    current_ = index;
    changed();
}

void FileQuery::added(FileRow row) {
    rows_.push_back(std::move(row));
    current_ = rows_.size() - 1;
    changed();
}

void FileQuery::shareSaved(std::int64_t id, bool isShare) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const FileRow& r) { return r.id == id; });
    if (it == rows_.end()) return;
    it->isShare = isShare;
    changed();
}

const FileRow* FileQuery::find(std::int64_t id) const noexcept {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const FileRow& r) { return r.id == id; });
    return it == rows_.end() ? nullptr : &*it;
}

bool FileQuery::removed(std::int64_t id) {
    const FileRow* row = find(id);
    if (!row) return false;
    const std::size_t index = static_cast<std::size_t>(row - rows_.data());
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    // With rows A B C D and C current at 2, removing A gives 1, still C; removing C leaves 2, now
    // D.
    if (index < current_) --current_;
    if (rows_.empty())
        current_ = 0;
    else
        current_ = std::min(current_, rows_.size() - 1);
    changed();
    return true;
}

void FileQuery::changed() {
    if (onChange) onChange();
}

}  // namespace store
