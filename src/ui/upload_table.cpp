#include "ui/upload_table.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>
#include <system_error>

#include "ui/random_hex.hpp"

namespace ui {

namespace {
// Control characters have no place in a name shown to users: C0, DEL, and C1 (U+0080 to U+009F,
// C2 80 to C2 9F in UTF-8). A C1 pair is checked against what is kept so far, so taking out one
// character can never join its neighbours into another.
std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) continue;
        if (c >= 0x80 && c <= 0x9f && !kept.empty() && static_cast<unsigned char>(kept.back()) == 0xc2) {
            kept.pop_back();
            continue;
        }
        kept.push_back(ch);
    }
    return kept;
}
}  // namespace

UploadTable::UploadTable(std::filesystem::path base, UploadSinkFactory sinks)
    : base_(std::move(base)), sinks_(std::move(sinks)) {}

UploadTable::~UploadTable() {
    received_.clear();  // the sinks go before the folder their files may be in
    if (tempFolder_) {
        std::error_code ec;
        std::filesystem::remove_all(*tempFolder_, ec);
    }
}

std::filesystem::path UploadTable::tempFolder() {
    std::lock_guard lock(mutex_);
    return tempFolderLocked();
}

std::filesystem::path UploadTable::tempFolderLocked() {
    if (!tempFolder_) {
        // Named apart from the session id, and readable by the server alone.
        std::filesystem::create_directories(base_);
        auto folder = base_ / randomHex(16);
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
        tempFolder_ = folder;
    }
    return *tempFolder_;
}

UploadTicket UploadTable::beginUpload(int control, std::string fileName) {
    // The name without any folder part, whichever separator the client's system uses.
    if (auto cut = fileName.find_last_of("/\\"); cut != std::string::npos) fileName.erase(0, cut + 1);
    fileName = withoutControlCharacters(fileName);
    std::lock_guard lock(mutex_);
    if (!open_.count(control)) throw ProtocolError("没有打开的上传窗口");
    if (running_.count(control)) throw UploadBusy("另一个文件正在上传");
    UploadTicket ticket{std::move(fileName), control};
    running_.insert(control);
    return ticket;
}

std::unique_ptr<UploadSink> UploadTable::openSink(const UploadTicket& ticket, std::uint64_t length, UploadArrival arrival) {
    if (sinks_) return sinks_(ticket.fileName, length, arrival);
    return std::make_unique<FileSink>(tempFolder() / ("upload-" + randomHex(8)), length);
}

void UploadTable::abandonUpload(const UploadTicket& ticket) {
    std::lock_guard lock(mutex_);
    running_.erase(ticket.control);
}

std::string UploadTable::finishUpload(const UploadTicket& ticket, std::unique_ptr<UploadSink> sink,
                                      std::uint64_t size) {
    std::string token = randomHex(16);
    std::lock_guard lock(mutex_);
    running_.erase(ticket.control);
    // When the window closed while the bytes arrived, nobody will hand this token back: the
    // sink goes as this returns.
    if (open_.count(ticket.control))
        received_[token] = Received{UploadedFile{std::move(sink), size, ticket.fileName}, ticket.control};
    return token;
}

std::optional<UploadedFile> UploadTable::takeUpload(int control, const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = received_.find(token);
    if (it == received_.end() || it->second.control != control) return std::nullopt;
    UploadedFile file = std::move(it->second.file);
    received_.erase(it);
    return file;
}

bool UploadTable::windowOpen(int control) {
    std::lock_guard lock(mutex_);
    return open_.count(control) > 0;
}

void UploadTable::acceptUploads(int control, bool open) {
    // What the window received and nobody redeemed goes with it, outside the lock: giving a
    // sink up may wait for its store.
    std::vector<UploadedFile> dropped;
    {
        std::lock_guard lock(mutex_);
        if (open) {
            open_.insert(control);
            return;
        }
        open_.erase(control);
        for (auto it = received_.begin(); it != received_.end();) {
            if (it->second.control != control) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second.file));
            it = received_.erase(it);
        }
    }
}

}  // namespace ui
