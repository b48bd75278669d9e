#pragma once
// The uploads of one session: which upload windows are open, the uploads running into them,
// the uploads received and not yet handed to a handler, and the session's temporary folder.
// Uploads arrive outside the session's event queue, on the threads of their connections, so
// the table has its own lock; the session's strand and the connections both use it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ui/protocol_error.hpp"
#include "ui/upload_sink.hpp"

namespace ui {

// An upload received whole from the browser: its finished sink (the application's, or a
// FileSink in the session's temporary folder), which gives the bytes up when the last holder
// lets it go without keeping them.
struct UploadedFile {
    std::shared_ptr<UploadSink> sink;
    std::uint64_t size = 0;
    std::string fileName;  // the client's name, without any folder part
};

// One running upload: the client's name and the window it goes into.
struct UploadTicket {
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
    // sinks: where uploads go; empty puts each into a FileSink of the temporary folder.
    explicit UploadTable(std::filesystem::path base, UploadSinkFactory sinks = {});
    // Gives up what was received and not redeemed, and removes the temporary folder with
    // whatever is still in it.
    ~UploadTable();
    UploadTable(const UploadTable&) = delete;
    UploadTable& operator=(const UploadTable&) = delete;

    std::filesystem::path tempFolder();
    // A new upload into an open upload window; throws ProtocolError when the control's window
    // is not open, UploadBusy while another upload into it is running.
    UploadTicket beginUpload(int control, std::string fileName);
    // The sink of the ticket's bytes, for `length` of them; throws UploadRefused.
    std::unique_ptr<UploadSink> openSink(const UploadTicket& ticket, std::uint64_t length, UploadArrival arrival);
    // The upload of that ticket ended without a file (the client went away, the disk is full).
    void abandonUpload(const UploadTicket& ticket);
    // The upload was received whole into its finished sink; returns the token the browser hands
    // back with its event. When the window closed meanwhile, the sink goes at once.
    std::string finishUpload(const UploadTicket& ticket, std::unique_ptr<UploadSink> sink, std::uint64_t size);
    std::optional<UploadedFile> takeUpload(int control, const std::string& token);
    // Opens or closes the control's window; closing gives up what it received and nobody redeemed.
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
    const UploadSinkFactory sinks_;
    std::mutex mutex_;
    std::set<int> open_;
    std::set<int> running_;  // windows with an upload running
    std::map<std::string, Received> received_;
    std::optional<std::filesystem::path> tempFolder_;
};

}  // namespace ui
