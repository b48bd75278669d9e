#pragma once
// The list dataset: the rows of the last listing and a current row, with one change
// notification that fires whenever the rows or the current row change.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/tables.hpp"

namespace store {

class FileQuery {
public:
    explicit FileQuery(Database& db) : db_(db) {}

    // Reads the listing; the first row becomes current (none when empty).
    void open(const std::string& type, Scope scope, const std::string& user);
    // Reads the same listing again.
    void reopen();

    bool empty() const noexcept { return rows_.empty(); }
    std::size_t size() const noexcept { return rows_.size(); }
    const std::vector<FileRow>& rows() const noexcept { return rows_; }
    // The current row's index, or nullopt when the list is empty.
    std::optional<std::size_t> currentIndex() const noexcept;
    // The current row; throws std::logic_error on an empty list.
    const FileRow& current() const;
    // Moves the current row; out-of-range indexes are clamped.
    void moveTo(std::size_t index);

    // Inserts the row into tbFile and appends it to the list as the current row.
    void append(FileRow row);
    // Writes the current row's FIsShare; the list is not re-read.
    void saveShare(bool isShare);
    // Deletes the current row from tbFile and from the list without re-reading; the row after
    // it becomes current (the new last one when the last was deleted). Returns rows removed.
    int deleteCurrent();
    // The listed row with that FID, or nullptr.
    const FileRow* find(std::int64_t id) const noexcept;
    // Deletes the listed row with that FID from tbFile together with what removeStored removes
    // (both or neither), then from the list. When it was current the row after it becomes
    // current, else the current row stays. Throws std::logic_error when the row is not listed.
    int deleteRow(std::int64_t id, const std::function<void()>& removeStored);

    // Called after every change of the rows or of the current row.
    std::function<void()> onChange;

private:
    void changed();

    Database& db_;
    std::string type_;
    Scope scope_ = Scope::Public;
    std::string user_;
    std::vector<FileRow> rows_;
    std::size_t current_ = 0;
};

}  // namespace store
