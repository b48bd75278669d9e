#pragma once
// Resumable uploads over the tus 1.0 protocol (/~ui/tus): an upload into a session's open upload
// window that may take many requests, each going on from the offset the server kept. It knows
// sessions, upload windows and tickets; the bytes go into the ticket's file through an
// UploadReceiver, as the single-request upload's do, and once the last byte is in the upload
// ends as that one does: with the token of the `uploaded` event.
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/upload_receiver.hpp"

namespace ui {

class Application;
class Session;
class TusUpload;

// What a tus request carries that the protocol reads, taken from its header by the connection.
struct TusRequest {
    std::string tusResumable;     // Tus-Resumable
    std::string uploadLength;     // Upload-Length
    std::string uploadMetadata;   // Upload-Metadata
    std::string uploadOffset;     // Upload-Offset
    std::string uploadChecksum;   // Upload-Checksum
    std::string contentType;      // Content-Type
    std::optional<std::uint64_t> contentLength;  // none when the body is chunked
    std::string browserKey;       // the layer's browser cookie as sent (empty when none)
};

// A tus answer: status, the headers beyond the usual ones, and a short text for refusals.
struct TusAnswer {
    int status = 204;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The body of one PATCH (or of a POST that creates with bytes) being written. Plain bytes count
// as they are written, so a body cut short keeps what arrived; a body with a checksum is staged
// in a file of its own and joins the upload only once it is whole and matches.
class TusPatch {
public:
    // `answer` is what the finished body's answer starts from (its status and headers).
    // `generation` is the number the upload gave this PATCH when it let it write.
    TusPatch(std::shared_ptr<TusUpload> upload, std::uint64_t generation, std::uint64_t length,
             const std::string& checksum, TusAnswer answer, std::chrono::seconds expiry);
    ~TusPatch();
    TusPatch(const TusPatch&) = delete;
    TusPatch& operator=(const TusPatch&) = delete;

    std::uint64_t remaining() const noexcept { return remaining_; }
    // Writes the next bytes; throws UploadRefused when they cannot be written, TusPatchEnded once
    // another request on the upload has ended this one.
    void write(const char* data, std::size_t size);
    // The whole body arrived: the answer (204 with the new offset; the upload's token when it is
    // complete; 460 when the checksum does not match).
    TusAnswer finish();

private:
    class Stage;
    std::shared_ptr<TusUpload> upload_;
    std::uint64_t remaining_;
    std::unique_ptr<Stage> stage_;  // only with a checksum
    std::uint64_t generation_;
    TusAnswer answer_;
    std::chrono::seconds expiry_;
};

// Another request on the upload (a HEAD, a PATCH, a DELETE) ended this PATCH.
struct TusPatchEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tus uploads of the server, by id. Each belongs to one session's upload window and goes with
// it: when the window closes, the session ends, or nothing was written into it for the expiry
// time, whichever comes first; its bytes go with it.
class TusUploads {
public:
    struct Limits {
        std::uint64_t maxSize;
        std::chrono::seconds expiry;
    };
    TusUploads(Application& app, Limits limits);
    ~TusUploads();
    TusUploads(const TusUploads&) = delete;
    TusUploads& operator=(const TusUploads&) = delete;

    TusAnswer options() const;
    // Stops a PATCH that hangs: called on another thread, it must only post to its connection.
    using StopPatch = std::function<void()>;
    // A PATCH or a creation with bytes: an answer at once, or the body's writer.
    using Begun = std::variant<TusAnswer, std::unique_ptr<TusPatch>>;
    // POST: a new upload; with a body of application/offset+octet-stream its first bytes.
    Begun create(const TusRequest& req, StopPatch stop);
    TusAnswer head(const std::string& id, const TusRequest& req);
    Begun patch(const std::string& id, const TusRequest& req, StopPatch stop);
    // The same on a thread that must not wait: none when the PATCH would (the upload is to be
    // dropped, the PATCH before it is to be stopped, a checksum's bytes are to be staged).
    std::optional<Begun> patchAtOnce(const std::string& id, const TusRequest& req, StopPatch stop);
    TusAnswer remove(const std::string& id, const TusRequest& req);
    // Another method on a tus address.
    TusAnswer notAllowed() const;

    // Drops the uploads whose window closed, whose session went or which expired.
    void sweep();
    // Drops every upload of these sessions, which have ended.
    void dropSessions(const std::vector<std::shared_ptr<Session>>& gone);
    std::size_t count() const;

private:
    // The upload of that id when it is the asker's and still alive; drops it when it is not.
    std::shared_ptr<TusUpload> find(const std::string& id, const TusRequest& req);
    // The upload of that id when it is the asker's, alive or not; whether it is still alive.
    std::shared_ptr<TusUpload> owned(const std::string& id, const TusRequest& req) const;
    bool alive(TusUpload& upload) const;
    std::optional<Begun> beginPatch(const std::string& id, const TusRequest& req, StopPatch stop, bool mayWait);
    std::optional<Begun> startPatch(std::shared_ptr<TusUpload> upload, const TusRequest& req, std::uint64_t offset,
                                    StopPatch stop, TusAnswer answer, bool mayWait);
    TusAnswer answer(int status, std::string body = {}) const;
    void drop(std::vector<std::shared_ptr<TusUpload>> doomed);

    Application& app_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TusUpload>> uploads_;
};

// The pairs of an Upload-Metadata header ("key base64,key2 base64"), decoded; none when it is
// malformed (a key twice, a value that is not base64).
std::optional<std::map<std::string, std::string>> parseTusMetadata(std::string_view header);

}  // namespace ui
