#pragma once
// The uploads of one session: which upload windows are open, the uploads running into them,
// the files received and not yet handed to a handler, and the session's temporary folder.
// Uploads arrive outside the session's event queue, on the threads of their connections, so
// the table has its own lock; the session's strand and the connections both use it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ui/protocol_error.hpp"

namespace ui {

// A file received from the browser into the session's temporary folder.
struct UploadedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string fileName;  // the client's name, without any folder part
};

// Where one running upload writes, and into which window it goes.
struct UploadTicket {
    std::filesystem::path path;
    std::string fileName;
    int control = 0;
};

// Another upload into the same window is running.
struct UploadBusy : ProtocolError {
    using ProtocolError::ProtocolError;
};

class UploadTable {
public:
    // base: the folder below which the session's own temporary folder is made on first use.
    explicit UploadTable(std::filesystem::path base);
    // Removes the temporary folder with whatever is still in it.
    ~UploadTable();
    UploadTable(const UploadTable&) = delete;
    UploadTable& operator=(const UploadTable&) = delete;

    std::filesystem::path tempFolder();
    // A new temporary file for an upload into an open upload window; throws ProtocolError when the
    // control's window is not open, UploadBusy while another upload into it is running.
    UploadTicket beginUpload(int control, std::string fileName);
    // The upload of that ticket ended without a file (the client went away, the disk is full).
    void abandonUpload(const UploadTicket& ticket);
    // The upload was received whole; returns the token the browser hands back with its event.
    std::string finishUpload(const UploadTicket& ticket, std::uint64_t size);
    std::optional<UploadedFile> takeUpload(int control, const std::string& token);
    // Opens or closes the control's window; closing removes what it received and nobody redeemed.
    void acceptUploads(int control, bool open);
    // Whether the control's window is open.
    bool windowOpen(int control);

private:
    std::filesystem::path tempFolderLocked();

    struct Received {
        UploadedFile file;
        int control;
    };
    const std::filesystem::path base_;
    std::mutex mutex_;
    std::set<int> open_;
    std::set<int> running_;  // windows with an upload running
    std::map<std::string, Received> received_;
    std::optional<std::filesystem::path> tempFolder_;
};

}  // namespace ui
