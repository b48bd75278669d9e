/*
 * Serves resumable uploads by the tus protocol, from creation through PATCH bodies to the token
 * that stands for the finished file. TusUploads keeps the uploads by random id under its own
 * mutex; an upload's state is under that upload's mutex, and the two are not held together.
 * Starting a PATCH yields a TusPatch, which the connection feeds through write and closes through
 * finish. One PATCH at a time may write, known by its generation number, so a later request can
 * take over from one whose client is gone. Bodies with a checksum are staged in a file first.
 */
#include "ui/tus.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "ui/application.hpp"
#include "ui/random_hex.hpp"
#include "ui/static_files.hpp"
#include "ui/unique_fd.hpp"

namespace ui {

namespace {
constexpr const char* kVersion = "1.0.0";
constexpr const char* kPath = "/~ui/tus/";
constexpr const char* kOffsetType = "application/offset+octet-stream";
// The status that the tus checksum extension defines for a body that does not match; it is not a
// standard HTTP code.
constexpr int kChecksumMismatch = 460;
// How long a request waits for a PATCH that lost its client to put in what it received: only
// the server's own work (the last write, the release), so this bounds a fault, not a client.
constexpr auto kPatchStopWait = std::chrono::seconds(10);

// A decimal number as the protocol writes it: digits only, no sign, no spaces.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    // Nineteen digits at most keep the value inside 64 bits: 9999999999999999999 still fits, while
    // twenty digits could overflow. Leading zeros are accepted, so "007" is 7.
    if (text.empty() || text.size() > 19) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> base64Decoded(std::string_view text) {
    // Room for the decoded bytes with a little over: four characters give 4 * 3 / 4 + 3 = 6, of
    // which at most 3 are used. The resize below cuts it to the real length.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t length = 0;
    // Padded and unpadded text are both taken: "aGk=" passes with the first variant and "aGk" with
    // the second, and both give "hi".
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, variant) == 0) {
            out.resize(length);
            return out;
        }
    }
    return std::nullopt;
}

// Cuts spaces but not tabs, and returns a view into the caller's text.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string wallDate(std::chrono::system_clock::time_point at) {
    return httpDate(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
}

// The digest an Upload-Checksum names ("sha1 <base64>"), with the value it expects.
struct Checksum {
    // Points at a constant that OpenSSL owns, so it is not freed.
    const EVP_MD* digest;
    std::string expected;
};
// The algorithm name must match exactly, in lower case, and the decoded value must be as long as
// the digest: 20 bytes for sha1, 32 for sha256. Otherwise nothing is returned and TusPatch refuses
// the request with 400.
std::optional<Checksum> parseChecksum(std::string_view header) {
    const auto space = header.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view algorithm = header.substr(0, space);
    const EVP_MD* digest = algorithm == "sha1" ? EVP_sha1() : algorithm == "sha256" ? EVP_sha256() : nullptr;
    if (!digest) return std::nullopt;
    auto expected = base64Decoded(trimmed(header.substr(space + 1)));
    if (!expected || expected->size() != static_cast<std::size_t>(EVP_MD_get_size(digest))) return std::nullopt;
    return Checksum{digest, std::move(*expected)};
}
}  // namespace

// One resumable upload: its window, the bytes it has, and the PATCH writing into it. Every field
// is read and written under its mutex.
class TusUpload {
public:
    TusUpload(std::string id, std::shared_ptr<Session> session, int control, std::uint64_t length,
              std::unique_ptr<UploadReceiver> receiver)
        : id(std::move(id)), session(std::move(session)), control(control), length(length), receiver(std::move(receiver)) {}

    // A PATCH still running has lost its client: its connection is told to stop, and the bytes
    // it received until then go in before it lets the upload go. One that does not let go soon
    // is ended here.
    void stopPatch(std::unique_lock<std::mutex>& lock) {
        // The caller holds the lock, but the wait below gives it up meanwhile. Whatever was read
        // before the call may be out of date after it: the offset may have grown, or the upload
        // may have been dropped.
        if (!patching) return;
        // Taken out before it is called, so a connection is not told to stop twice; after a
        // timeout endPatch finds no callback left.
        if (stop) std::exchange(stop, {})();
        if (!released.wait_for(lock, kPatchStopWait, [&] { return !patching; })) endPatch();
    }
    // The PATCH writing lets the upload go (it finished, or its connection ended).
    void releasePatch() {
        patching = false;
        stop = {};
        released.notify_all();
    }
    // Stops the PATCH writing now, if one is: it writes nothing more, and its connection closes.
    void endPatch() {
        if (!patching) return;
        patching = false;
        // The new number shuts the old TusPatch out: its next write or finish throws
        // TusPatchEnded, and its destructor leaves the upload alone.
        ++generation;
        if (stop) std::exchange(stop, {})();
    }
    // The bytes go, a received file nobody redeemed too; later requests find nothing.
    void discard() {
        // The caller holds the mutex. Discarding twice does no harm, since the receiver and the
        // token are gone after the first time.
        endPatch();
        dropped = true;
        receiver.reset();
        if (token.empty()) return;
        // Taken and let go, the received upload's sink gives its bytes up.
        session->uploads().takeUpload(control, token);
        token.clear();
    }
    // All three must hold: a PATCH is running, it is the one asking, and the bytes have not been
    // discarded.
    bool writable(std::uint64_t patch) const { return patching && generation == patch && !dropped; }
    // Bytes that could not be written leave the file and the offset apart: the upload goes (its
    // PATCH's connection is answered by the caller, so it is not stopped here).
    void failed() {
        stop = {};
        discard();
    }
    // The offset moves after the receiver has taken the bytes, so a client that resumes from it
    // leaves no gap. On a refused write the upload is discarded before the exception goes on to
    // the caller.
    void append(const char* data, std::size_t size) {
        try {
            receiver->write(data, size);
        } catch (const UploadRefused&) {
            failed();
            throw;
        }
        offset += size;
        lastWrite = std::chrono::system_clock::now();
    }
    std::chrono::system_clock::time_point expiresAt(std::chrono::seconds expiry) const { return lastWrite + expiry; }

    std::mutex mutex;
    std::condition_variable released;  // a PATCH let the upload go
    const std::string id;
    const std::shared_ptr<Session> session;
    const int control;
    const std::uint64_t length;
    // Bytes handed to the receiver. It stays at or below length, because startPatch limits a body
    // to what is missing and TusPatch::write cuts off any excess.
    std::uint64_t offset = 0;
    std::unique_ptr<UploadReceiver> receiver;  // none once complete or dropped
    std::string token;                         // once complete
    bool dropped = false;
    bool patching = false;
    std::uint64_t generation = 0;  // the PATCH allowed to write has this number
    // Tells the connection of the running PATCH to stop. It is emptied when it is called, when the
    // PATCH lets go, and when that request is going to be answered instead.
    TusUploads::StopPatch stop;
    // The expiry counts from here. It is renewed when a PATCH starts and after bytes are appended.
    std::chrono::system_clock::time_point lastWrite = std::chrono::system_clock::now();
};

// A checksummed body kept apart until it has been checked: a file beside the upload's, and the
// digest of what came.
class TusPatch::Stage {
public:
    Stage(const std::filesystem::path& folder, Checksum checksum)
        : path_(folder / ("tus-stage-" + randomHex(16))), checksum_(std::move(checksum)), context_(EVP_MD_CTX_new()) {
        // O_EXCL makes the open fail rather than reuse a file that already exists, and mode 0600
        // limits access to the server's own user.
        fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_) throw UploadRefused(500, "无法创建临时文件");
        if (!context_ || EVP_DigestInit_ex(context_.get(), checksum_.digest, nullptr) != 1)
            throw std::runtime_error("cannot start a digest");
    }
    ~Stage() {
        fd_.reset();
        // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    void write(const char* data, std::size_t size) {
        // The digest and the file take the same bytes in the same order, so matches() can judge
        // the body without reading the file back.
        EVP_DigestUpdate(context_.get(), data, size);
        writeAll(fd_.get(), data, size);
    }
    // To be called once, since EVP_DigestFinal_ex closes the digest. The lengths are compared
    // first, which keeps memcmp within both buffers.
    bool matches() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        return length == checksum_.expected.size() && std::memcmp(digest, checksum_.expected.data(), length) == 0;
    }
    // Hands what was staged to the writer, a piece at a time.
    template <class F>
    void replay(F&& write) {
        // The writes left the file position at the end, so reading has to go back to the start.
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw UploadRefused(500, "读取暂存数据失败");
        std::vector<char> piece(64 * 1024);
        for (;;) {
            const ssize_t n = ::read(fd_.get(), piece.data(), piece.size());
            // A signal can interrupt the read before data came; that is no failure, so it is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw UploadRefused(500, "读取暂存数据失败");
            if (n == 0) return;
            write(piece.data(), static_cast<std::size_t>(n));
        }
    }

private:
    // write may take fewer bytes than it was given, so the loop goes on from done. If 60 of 100
    // bytes were taken, the next call gets the remaining 40. A full disk or an exceeded quota
    // becomes 507, other errors 500.
    static void writeAll(int fd, const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw UploadRefused(errno == ENOSPC || errno == EDQUOT ? 507 : 500, "写入失败");
            done += static_cast<std::size_t>(n);
        }
    }
    struct FreeContext {
        void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
    };
    std::filesystem::path path_;
    Checksum checksum_;
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
    UniqueFd fd_;
};

// Without a checksum there is no stage, and bytes go straight to the receiver. If this constructor
// throws, no destructor runs to release the upload, so startPatch gives the turn back itself.
TusPatch::TusPatch(std::shared_ptr<TusUpload> upload, std::uint64_t generation, std::uint64_t length,
                   const std::string& checksum, TusAnswer answer, std::chrono::seconds expiry)
    : upload_(std::move(upload)), remaining_(length), generation_(generation), answer_(std::move(answer)), expiry_(expiry) {
    if (!checksum.empty()) {
        auto parsed = parseChecksum(checksum);
        if (!parsed) throw UploadRefused(400, "bad Upload-Checksum");
        stage_ = std::make_unique<Stage>(upload_->session->uploads().tempFolder(), std::move(*parsed));
    }
}

TusPatch::~TusPatch() {
    // A body cut short keeps the plain bytes that came (already counted); a staged one goes.
    std::lock_guard lock(upload_->mutex);
    // Both tests are needed. After finish or endPatch patching is false, and once a later PATCH
    // runs the generation differs; in neither case may this object release the upload.
    if (upload_->generation == generation_ && upload_->patching) upload_->releasePatch();
}

void TusPatch::write(const char* data, std::size_t size) {
    // Bytes beyond the announced length are dropped: with 10 announced, pieces of 8 and 5 are
    // written as 8 and 2.
    if (size > remaining_) size = static_cast<std::size_t>(remaining_);
    std::lock_guard lock(upload_->mutex);
    // Tested for each piece, because another request may have taken the upload over since the last
    // one.
    if (!upload_->writable(generation_)) throw TusPatchEnded("the upload was taken over by another request");
    // Staged bytes do not move the offset. A failure to stage them costs this body, while the
    // upload and what it already has remain.
    if (stage_) {
        try {
            stage_->write(data, size);
        } catch (const UploadRefused&) {
            upload_->stop = {};  // the caller answers
            throw;
        }
    } else {
        upload_->append(data, size);
    }
    remaining_ -= size;
}

// Settles the PATCH under the mutex: a staged body is checked and copied in, the upload is
// released, and a complete one gets its token. The offset in the answer is the one reached, so
// after a mismatch it shows that none of the body counted.
TusAnswer TusPatch::finish() {
    std::lock_guard lock(upload_->mutex);
    auto& u = *upload_;
    if (!u.writable(generation_)) throw TusPatchEnded("the upload was taken over by another request");
    TusAnswer answer = std::move(answer_);
    if (stage_) {
        if (!stage_->matches()) {
            answer.status = kChecksumMismatch;
            answer.body = "checksum mismatch";
        } else {
            // Goes through append, so the offset moves as it does for a plain body. If a write is
            // refused here, the upload has already been discarded when the exception leaves.
            stage_->replay([&](const char* data, std::size_t size) { u.append(data, size); });
        }
        stage_.reset();
    }
    u.releasePatch();
    // The receiver test keeps finish() from running twice. An empty PATCH at the end of a complete
    // upload finds no receiver and simply gets the token again.
    if (u.offset == u.length && u.receiver) {
        u.token = u.receiver->finish();
        u.receiver.reset();
    }
    answer.headers.emplace_back("Upload-Offset", std::to_string(u.offset));
    if (!u.token.empty()) answer.headers.emplace_back("X-UI-Upload-Token", u.token);
    else answer.headers.emplace_back("Upload-Expires", wallDate(u.expiresAt(expiry_)));
    return answer;
}

TusUploads::TusUploads(Application& app, Limits limits) : app_(app), limits_(limits) {}

// A TusPatch still held by a connection keeps its upload object alive through a shared pointer;
// after the discard its writes throw TusPatchEnded.
TusUploads::~TusUploads() {
    for (auto& [id, upload] : uploads_) {
        std::lock_guard lock(upload->mutex);
        upload->discard();
    }
}

TusAnswer TusUploads::answer(int status, std::string body) const {
    TusAnswer a{status, {{"Tus-Resumable", kVersion}}, std::move(body)};
    // A client refused for its version is told which one is supported.
    if (status == 412) a.headers.emplace_back("Tus-Version", kVersion);
    return a;
}

TusAnswer TusUploads::options() const {
    TusAnswer a = answer(204);
    a.headers.emplace_back("Tus-Version", kVersion);
    // Clients go by these lists, so they have to change together with what create, remove and
    // parseChecksum accept.
    a.headers.emplace_back("Tus-Extension", "creation,creation-with-upload,termination,checksum,expiration");
    a.headers.emplace_back("Tus-Checksum-Algorithm", "sha1,sha256");
    a.headers.emplace_back("Tus-Max-Size", std::to_string(limits_.maxSize));
    return a;
}

TusAnswer TusUploads::notAllowed() const {
    TusAnswer a = answer(405, "method not allowed");
    a.headers.emplace_back("Allow", "OPTIONS, POST, HEAD, PATCH, DELETE");
    return a;
}

// Reads comma-separated pairs of a key and a base64 value: "filename YS50eHQ=,control Nw==" gives
// filename "a.txt" and control "7". A key without a value gets an empty string, and an empty
// header gives an empty map. A repeated key or a bad value rejects the whole header.
std::optional<std::map<std::string, std::string>> parseTusMetadata(std::string_view header) {
    std::map<std::string, std::string> pairs;
    while (!header.empty()) {
        const auto comma = header.find(',');
        const std::string_view item = trimmed(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        // Catches an empty item, as between two commas in a row. A single comma at the very end
        // leaves nothing to read and ends the loop instead.
        if (item.empty()) return std::nullopt;
        const auto space = item.find(' ');
        const std::string key(item.substr(0, space));
        std::string value;
        if (space != std::string_view::npos) {
            auto decoded = base64Decoded(trimmed(item.substr(space + 1)));
            if (!decoded) return std::nullopt;
            value = std::move(*decoded);
        }
        if (key.empty() || !pairs.emplace(key, std::move(value)).second) return std::nullopt;
    }
    return pairs;
}

// What the headers alone can settle is checked before a session is looked up or a receiver is
// opened, so a malformed request leaves nothing to undo. The session and the control are named in
// the metadata, and the session must belong to the asking browser.
TusUploads::Begun TusUploads::create(const TusRequest& req, StopPatch stop) {
    if (req.tusResumable != kVersion) return answer(412, "Tus-Resumable 1.0.0 required");
    const auto length = decimal(req.uploadLength);
    if (!length) return answer(400, "Upload-Length required");
    if (*length > limits_.maxSize) return answer(413, "upload too large");
    const auto metadata = parseTusMetadata(req.uploadMetadata);
    if (!metadata) return answer(400, "bad Upload-Metadata");
    const auto field = [&](const char* key) {
        auto it = metadata->find(key);
        return it == metadata->end() ? std::string() : it->second;
    };
    const auto control = decimal(field("control"));
    // The number is cast to int below, so a larger one is refused here rather than changed by the
    // cast.
    if (!control || *control > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return answer(400, "bad upload control");
    const bool withBody = req.contentLength.value_or(0) > 0;
    if (withBody && req.contentType != kOffsetType) return answer(415, "Content-Type must be application/offset+octet-stream");
    if (withBody && *req.contentLength > *length) return answer(413, "more bytes than Upload-Length");

    auto session = app_.findSession(field("session"));
    if (!session) return answer(404, app_.settings().invalidSessionMessage);
    if (!session->isBrowser(req.browserKey)) return answer(403, "not this browser's session");
    std::unique_ptr<UploadReceiver> receiver;
    try {
        auto ticket = session->uploads().beginUpload(static_cast<int>(*control), field("filename"));
        receiver = std::make_unique<UploadReceiver>(session, std::move(ticket), *length, UploadArrival::Resumable);
    } catch (const UploadBusy& e) {
        return answer(409, e.what());
    } catch (const ProtocolError& e) {
        return answer(404, e.what());
    } catch (const UploadRefused& e) {
        return answer(e.status, e.what());
    }
    auto upload = std::make_shared<TusUpload>(randomHex(16), session, static_cast<int>(*control), *length, std::move(receiver));
    {
        std::lock_guard lock(mutex_);
        // Entered before the first body is read, so a client whose connection breaks partway can
        // resume this upload.
        uploads_[upload->id] = upload;
    }
    TusAnswer created = answer(201);
    created.headers.emplace_back("Location", kPath + upload->id);
    if (withBody) {
        // The result can be dereferenced because startPatch returns nothing just when it may not
        // wait, and here it may.
        Begun begun = *startPatch(upload, req, 0, std::move(stop), created, true);
        // The upload exists even though its first body was refused, so the client still learns
        // where to continue.
        if (auto* refused = std::get_if<TusAnswer>(&begun)) refused->headers.emplace_back("Location", kPath + upload->id);
        return begun;
    }
    std::lock_guard lock(upload->mutex);
    // An upload of zero bytes is complete at once, so it gets its token without a PATCH.
    if (*length == 0) {
        upload->token = upload->receiver->finish();
        upload->receiver.reset();
        created.headers.emplace_back("X-UI-Upload-Token", upload->token);
    }
    created.headers.emplace_back("Upload-Offset", "0");
    created.headers.emplace_back("Upload-Expires", wallDate(upload->expiresAt(limits_.expiry)));
    return created;
}

// An upload whose window has closed or whose time has run out is dropped on the way and reported
// as missing.
std::shared_ptr<TusUpload> TusUploads::find(const std::string& id, const TusRequest& req) {
    auto upload = owned(id, req);
    if (!upload || alive(*upload)) return upload;
    drop({upload});
    return nullptr;
}

// Another browser's upload gives null just like an unknown id, so both are answered with 404 and
// the response does not tell them apart.
std::shared_ptr<TusUpload> TusUploads::owned(const std::string& id, const TusRequest& req) const {
    std::shared_ptr<TusUpload> upload;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(id);
        if (it == uploads_.end()) return nullptr;
        upload = it->second;
    }
    return upload->session->isBrowser(req.browserKey) ? upload : nullptr;
}

// A complete upload does not age; it lasts while its window is open and nobody drops it. An
// incomplete one also ends when the expiry has passed: with 60 seconds and a last write at
// 12:00:00, it is alive at 12:00:59 and gone at 12:01:00.
bool TusUploads::alive(TusUpload& upload) const {
    if (!upload.session->uploads().windowOpen(upload.control)) return false;
    std::lock_guard lock(upload.mutex);
    return !upload.dropped && (!upload.token.empty() || std::chrono::system_clock::now() < upload.expiresAt(limits_.expiry));
}

// The uploads leave the map first, so new requests cannot find them, and are discarded after its
// mutex is free, since that may take a while. The vector keeps them alive in between. Two threads
// dropping the same upload do no harm.
void TusUploads::drop(std::vector<std::shared_ptr<TusUpload>> doomed) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& u : doomed) uploads_.erase(u->id);
    }
    for (const auto& u : doomed) {
        std::lock_guard lock(u->mutex);
        u->discard();
    }
}

TusAnswer TusUploads::head(const std::string& id, const TusRequest& req) {
    if (req.tusResumable != kVersion) return answer(412, "Tus-Resumable 1.0.0 required");
    auto upload = find(id, req);
    if (!upload) return answer(404, "no such upload");
    std::unique_lock lock(upload->mutex);
    // A PATCH still running has lost its client (which now asks where to go on): it ends here,
    // and the offset it reached is the answer.
    upload->stopPatch(lock);
    TusAnswer a = answer(200);
    a.headers.emplace_back("Upload-Offset", std::to_string(upload->offset));
    a.headers.emplace_back("Upload-Length", std::to_string(upload->length));
    // This is also how a client that lost the answer to its last PATCH gets the token.
    if (!upload->token.empty()) a.headers.emplace_back("X-UI-Upload-Token", upload->token);
    else a.headers.emplace_back("Upload-Expires", wallDate(upload->expiresAt(limits_.expiry)));
    return a;
}

// Dereferenced without a test, because beginPatch returns nothing just when mayWait is false.
TusUploads::Begun TusUploads::patch(const std::string& id, const TusRequest& req, StopPatch stop) {
    return *beginPatch(id, req, std::move(stop), true);
}

// Returns nothing when the work might block: a dead upload to drop, a checksum to stage, or a
// running PATCH to wait for. The upload is unchanged in these cases, so the same request can still
// go to patch.
std::optional<TusUploads::Begun> TusUploads::patchAtOnce(const std::string& id, const TusRequest& req, StopPatch stop) {
    return beginPatch(id, req, std::move(stop), false);
}

std::optional<TusUploads::Begun> TusUploads::beginPatch(const std::string& id, const TusRequest& req, StopPatch stop,
                                                        bool mayWait) {
    if (req.tusResumable != kVersion) return answer(412, "Tus-Resumable 1.0.0 required");
    // Uses owned and not find, which would drop a dead upload on the spot even when this call may
    // not wait.
    auto upload = owned(id, req);
    if (!upload) return answer(404, "no such upload");
    if (!alive(*upload)) {
        if (!mayWait) return std::nullopt;  // dropping it may wait for the store
        drop({upload});
        return answer(404, "no such upload");
    }
    if (req.contentType != kOffsetType) return answer(415, "Content-Type must be application/offset+octet-stream");
    const auto offset = decimal(req.uploadOffset);
    if (!offset) return answer(400, "Upload-Offset required");
    if (!mayWait && !req.uploadChecksum.empty()) return std::nullopt;  // its bytes are staged in a file
    return startPatch(std::move(upload), req, *offset, std::move(stop), answer(204), mayWait);
}

std::optional<TusUploads::Begun> TusUploads::startPatch(std::shared_ptr<TusUpload> upload, const TusRequest& req,
                                                        std::uint64_t offset, StopPatch stop, TusAnswer base, bool mayWait) {
    if (!req.contentLength) return answer(411, "Content-Length required");
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(upload->mutex);
        if (upload->patching && !mayWait) return std::nullopt;  // the PATCH before is to be stopped and waited for
        upload->stopPatch(lock);  // the one before has lost its client
        // Compared after stopPatch, because the PATCH just stopped may have moved the offset. A
        // client that resumes at 40 when 60 bytes are in gets 409 with 60 and can go on from
        // there.
        if (offset != upload->offset) {
            TusAnswer a = answer(409, "Upload-Offset does not match");
            a.headers.emplace_back("Upload-Offset", std::to_string(upload->offset));
            return a;
        }
        // The subtraction cannot wrap, as offset does not exceed length. With 100 declared and 60
        // in, a body of 40 passes and one of 41 is refused.
        if (*req.contentLength > upload->length - upload->offset) return answer(413, "more bytes than Upload-Length");
        // Having neither means the upload was discarded after it was looked up. A complete upload
        // has its token and passes, though with an empty body, since nothing is missing.
        if (!upload->receiver && upload->token.empty()) return answer(404, "no such upload");
        upload->patching = true;
        upload->stop = std::move(stop);
        // Starting counts as activity, so the expiry runs anew from here even before the first
        // bytes arrive.
        upload->lastWrite = std::chrono::system_clock::now();
        // A number of its own, so that the one before, let go later on another thread, cannot
        // take this one's turn away.
        generation = ++upload->generation;
    }
    std::unique_ptr<TusPatch> patch;
    try {
        // Built without holding the mutex, since a checksum makes the constructor create a file.
        patch = std::make_unique<TusPatch>(upload, generation, *req.contentLength, req.uploadChecksum, std::move(base),
                                           limits_.expiry);
    } catch (const UploadRefused& e) {
        std::lock_guard lock(upload->mutex);
        upload->stop = {};  // this request is answered, not stopped
        // Gives back the turn taken above; the bytes received earlier and the offset stay, so the
        // client can send the body again.
        upload->endPatch();
        return answer(e.status, e.what());
    }
    return Begun(std::move(patch));
}

// The drop also ends a PATCH that is still writing, by way of discard. A second DELETE no longer
// finds the upload and gets 404.
TusAnswer TusUploads::remove(const std::string& id, const TusRequest& req) {
    if (req.tusResumable != kVersion) return answer(412, "Tus-Resumable 1.0.0 required");
    auto upload = find(id, req);
    if (!upload) return answer(404, "no such upload");
    drop({upload});
    return answer(204);
}

// Works on a copy of the list, so the map's mutex is free while sessions are asked and uploads are
// locked, and other requests can go on. A complete upload goes when its window has closed, not by
// age.
void TusUploads::sweep() {
    std::vector<std::shared_ptr<TusUpload>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, u] : uploads_) all.push_back(u);
    }
    const auto now = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<TusUpload>> doomed;
    for (auto& u : all) {
        bool gone = !u->session->uploads().windowOpen(u->control);
        if (!gone) {
            std::lock_guard lock(u->mutex);
            gone = u->token.empty() && now >= u->expiresAt(limits_.expiry);
        }
        if (gone) doomed.push_back(std::move(u));
    }
    if (!doomed.empty()) drop(std::move(doomed));
}

void TusUploads::dropSessions(const std::vector<std::shared_ptr<Session>>& gone) {
    if (gone.empty()) return;
    std::vector<std::shared_ptr<TusUpload>> doomed;
    {
        std::lock_guard lock(mutex_);
        // The session pointer of an upload is const, so comparing it does not need the upload's
        // mutex.
        for (const auto& [id, u] : uploads_)
            for (const auto& s : gone)
                if (u->session == s) doomed.push_back(u);
    }
    // drop locks mutex_ itself, so it has to be called after the block above has let it go.
    drop(std::move(doomed));
}

// Complete uploads are counted too, until they are dropped.
std::size_t TusUploads::count() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
}

}  // namespace ui
