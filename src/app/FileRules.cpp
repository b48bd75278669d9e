#include "app/FileRules.hpp"

#include <iostream>
#include <memory>
#include <set>
#include <utility>

#include "app/FileAccess.hpp"
#include "store/text.hpp"

namespace {
struct Kind {
    std::initializer_list<const char*> extensions;
    const char* type;
};
const Kind kKinds[] = {
    {{".jpg", ".jpeg", ".png", ".gif", ".bmp"}, "pic"},
    {{".avi", ".wmv", ".mp4", ".rmvb"}, "video"},
    {{".mp3", ".wma", ".ogg"}, "music"},
    {{".doc", ".pdf", ".xls", ".ppt", ".txt"}, "doc"},
};
}  // namespace

FileRules::FileRules(store::Database& db, store::FileStore& files, FileAccess& access)
    : db_(db), files_(files), access_(access) {}

std::string FileRules::categoryOf(const std::string& fileName) {
    const std::string ext = store::lowerExtension(fileName);
    for (const Kind& k : kKinds)
        for (const char* e : k.extensions)
            if (ext == e) return k.type;
    return "other";
}

std::unique_ptr<store::FileStore::Writer> FileRules::writerFor(store::FileStore& files, const std::string& clientName,
                                                               std::optional<std::uint64_t> streamedSize) {
    // The title keeps the whole name; the stored name takes as much of its extension as fits.
    const std::string name = store::validUtf8(clientName);
    if (streamedSize) return files.createStreamed(categoryOf(name), store::storedExtension(name), *streamedSize);
    return files.create(categoryOf(name), store::storedExtension(name));
}

FileRules::Upload FileRules::received(std::shared_ptr<store::FileStore::Writer> writer, const std::string& clientName) {
    const std::uint64_t size = writer->size();
    std::string name = store::validUtf8(clientName);
    std::string type = categoryOf(name);
    return Upload{std::move(writer), size, std::move(name), std::move(type), {}};
}

std::string FileRules::storeReceived(const Upload& upload) {
    if (!upload.writer) throw store::FileError("the upload was stored already");
    return upload.writer->commit(upload.completedAt);
}

std::vector<store::FileRow> FileRules::duplicatesOf(const Upload& upload, const std::string& owner) {
    return store::findDuplicates(db_, upload.fileName, std::to_string(upload.size), owner);
}

void FileRules::dropStored(const std::string& type, const std::string& resName) noexcept {
    try {
        files_.remove(type, resName);
    } catch (const std::exception& e) {
        std::cerr << "netdisk-server: " << e.what() << " (left for the sweep of stored files no row names)"
                  << std::endl;
    }
}

store::FileRow FileRules::insertUploaded(const Upload& upload, const std::string& type, const std::string& stored,
                                         const std::string& owner) {
    store::FileRow row;
    row.titleName = upload.fileName;
    row.resName = stored;
    row.size = std::to_string(upload.size);
    row.date = store::formatDate(store::Clock::now());
    row.type = type;
    row.owner = owner;
    try {
        // A fetch of the new name before its row existed may have been refused and remembered.
        FileAccess::Writing writing(access_, row.type, row.resName);
        row.id = store::insertFile(db_, row);
    } catch (...) {
        // No row, no stored file: the user sees the database's error.
        dropStored(type, stored);
        throw;
    }
    return row;
}

store::FileRow FileRules::add(const Upload& upload, const std::string& owner) {
    const std::string& type = upload.type;
    const std::string stored = storeReceived(upload);
    return insertUploaded(upload, type, stored, owner);
}

FileRules::Replaced FileRules::replace(const Upload& upload, const std::vector<store::FileRow>& found,
                                       const std::string& owner) {
    const std::string& type = upload.type;
    const std::string stored = storeReceived(upload);
    // The rows point at the new file before any old one goes, so a failing update leaves the
    // old files and rows as they were and takes the new file away again.
    int changed = 0;
    try {
        // The old stored names lose their rows, the new one gains them.
        std::vector<std::unique_ptr<FileAccess::Writing>> writing;
        writing.push_back(std::make_unique<FileAccess::Writing>(access_, type, stored));
        for (const store::FileRow& row : found)
            writing.push_back(std::make_unique<FileAccess::Writing>(access_, row.type, row.resName));
        changed = store::updateReplacedFiles(db_, found, std::to_string(upload.size),
                                             store::formatDate(store::Clock::now()), stored, type);
    } catch (...) {
        dropStored(type, stored);
        throw;
    }
    if (changed == 0) {
        std::vector<std::int64_t> ids;
        for (const store::FileRow& row : found) ids.push_back(row.id);
        // Every row asked about was deleted meanwhile: the upload is a new file after all.
        if (store::countFiles(db_, ids) == 0)
            return Replaced{Replaced::Outcome::Added, insertUploaded(upload, type, stored, owner)};
        // Another session pointed them at its own new file first: that one stands.
        dropStored(type, stored);
        return Replaced{Replaced::Outcome::Superseded, {}};
    }
    // Several rows may have shared an old file, and rows not asked about may still use one.
    std::set<std::pair<std::string, std::string>> old;
    for (const store::FileRow& row : found)
        if (!row.resName.empty()) old.insert({row.type, row.resName});
    for (const auto& [oldType, resName] : old)
        if (store::findStoredFile(db_, oldType, resName).empty()) dropStored(oldType, resName);
    return Replaced{};
}

bool FileRules::remove(const store::FileRow& row) {
    FileAccess::Writing listed(access_, row.type, row.resName);
    // A stored file the store cannot reach is a failure while nothing has changed yet.
    if (!row.resName.empty()) files_.stat(row.type, row.resName);
    const std::optional<store::DeletedFile> deleted = store::deleteFileRow(db_, row.id);
    if (!deleted) return false;
    const store::FileRow& gone = deleted->row;
    FileAccess::Writing current(access_, gone.type, gone.resName);
    // The row is gone for good: its stored file follows, unless another row names it too. A
    // video link has none.
    if (!gone.resName.empty() && !deleted->storedFileUsed) dropStored(gone.type, gone.resName);
    return true;
}

void FileRules::setShare(const store::FileRow& row, bool share) {
    FileAccess::Writing writing(access_, row.type, row.resName);
    store::setShare(db_, row.id, share);
}

store::FileRow FileRules::addLink(const std::string& title, const std::string& playUrl, const std::string& owner) {
    store::FileRow row;
    row.titleName = title;
    row.playUrl = playUrl;
    row.date = store::formatDate(store::Clock::now());
    row.type = "video";
    row.owner = owner;
    // A link has no stored file of its own; its row is forgotten like any other written one.
    FileAccess::Writing writing(access_, row.type, row.resName);
    row.id = store::insertFile(db_, row);
    return row;
}

int FileRules::updateLink(std::int64_t id, const std::string& owner, const std::string& title,
                          const std::string& playUrl) {
    // Only the owner's own row is renamed or re-pointed; its owner, sharing and stored name
    // stay, so who may fetch what is unchanged.
    return store::updateLink(db_, id, owner, title, playUrl);
}
