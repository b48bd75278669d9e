#pragma once
// The list dataset: the rows of the last listing and a current row, with one change
// notification that fires whenever the rows or the current row change. It reads tbFile and
// writes nothing: the application's file rules write rows and tell the list.
#include <cstddef>
#include <cstdint>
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

    // The list follows writes made elsewhere without reading the table again:
    // a row that was inserted is appended as the current row;
    void added(FileRow row);
    // the listed row with that FID has its FIsShare written (nothing when it is not listed);
    void shareSaved(std::int64_t id, bool isShare);
    // the listed row with that FID was deleted: it leaves the list. When it was current the
    // row after it becomes current (the new last one when the last went), else the current row
    // stays. False when it was not listed.
    bool removed(std::int64_t id);
    // The listed row with that FID, or nullptr.
    const FileRow* find(std::int64_t id) const noexcept;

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
