#include "store/s3_store.hpp"

#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <utility>

#include "store/byte_pipe.hpp"
#include "store/s3_reader.hpp"

namespace store {

namespace {

constexpr const char* kClaims = ".claims/";
constexpr int kNameTries = 1000;  // milliseconds after t, as the folder tries them

void checkNew(const std::string& type, const std::string& ext) {
    if (!isStoredKeyPart(type)) throw FileError("invalid file category \"" + type + "\"");
    if (!isStoredExtension(ext)) throw FileError("invalid file extension \"" + ext + "\"");
}

class ObjectBytes final : public FileStore::Reader {
public:
    explicit ObjectBytes(std::unique_ptr<ObjectReader> reader) : reader_(std::move(reader)) {}
    std::size_t read(char* data, std::size_t size) override { return reader_ ? reader_->read(data, size) : 0; }

private:
    std::unique_ptr<ObjectReader> reader_;  // none for an empty range
};

}  // namespace

// Collects the bytes of one new stored file into a part; a full part goes up as the next part of
// the multipart upload (begun with the first) on a thread of its own while the next one fills,
// the last one at the commit. A small file never leaves the part and goes up as one PUT.
class S3Store::ObjectWriter final : public FileStore::Writer {
public:
    // nameTime names a multipart upload's file, whose key must be known at its first part;
    // without it the time the first part is full names it.
    ObjectWriter(S3Store& store, std::string type, std::string ext, std::optional<Clock::time_point> nameTime)
        : store_(store), type_(std::move(type)), ext_(std::move(ext)), nameTime_(nameTime) {
        part_.reserve(store_.partSize_);
    }
    ~ObjectWriter() override { giveUp(); }

    void append(const char* data, std::size_t size) override {
        if (failed_ || committed_) throw FileError("the stored file cannot take more bytes");
        try {
            while (size > 0) {
                const std::size_t n = std::min(size, store_.partSize_ - part_.size());
                part_.append(data, n);
                data += n;
                size -= n;
                size_ += n;
                if (part_.size() == store_.partSize_) sendPart();
            }
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    std::uint64_t size() const noexcept override { return size_; }

    std::string commit(Clock::time_point t) override {
        if (failed_ || committed_) throw FileError("the stored file was given up or committed already");
        try {
            if (name_.empty()) {
                putWhole(t);
            } else {
                if (!part_.empty()) sendPart();
                awaitPart();
                store_.client_.completeMultipart(key(type_, name_), uploadId_, etags_);
                uploadId_.clear();
            }
        } catch (...) {
            failed_ = true;
            throw;
        }
        committed_ = true;
        store_.release(type_, name_);
        return name_;
    }

private:
    void putWhole(Clock::time_point t) {
        name_ = store_.claim(type_, ext_, t);
        if (!store_.client_.put(key(type_, name_), part_, S3Client::Write::IfAbsent)) store_.refuseTaken(type_, name_);
        part_.clear();
    }

    // Sends the full part while the next one fills: the one before it must be in first.
    void sendPart() {
        if (name_.empty()) {
            name_ = store_.claim(type_, ext_, nameTime_.value_or(Clock::now()));
            uploadId_ = store_.client_.createMultipart(key(type_, name_));
        }
        awaitPart();
        std::swap(part_, sending_);
        part_.clear();
        inFlight_ = std::async(std::launch::async, [this, number = static_cast<int>(etags_.size()) + 1] {
            return store_.client_.uploadPart(key(type_, name_), uploadId_, number, sending_);
        });
    }

    void awaitPart() {
        if (inFlight_.valid()) etags_.push_back(inFlight_.get());
    }

    // An unfinished write leaves nothing: its upload is aborted and its claim given up.
    void giveUp() noexcept {
        if (inFlight_.valid()) inFlight_.wait();
        if (committed_ || name_.empty()) return;
        if (!uploadId_.empty()) {
            try {
                store_.client_.abortMultipart(key(type_, name_), uploadId_);
            } catch (const std::exception& e) {
                std::cerr << "an unfinished upload stays for the sweep: " << e.what() << "\n";
            }
        } else if (failed_) {
            store_.removeLanded(type_, name_);  // a PUT that failed midway may still have landed
        }
        store_.release(type_, name_);
    }

    S3Store& store_;
    std::string type_, ext_;
    std::optional<Clock::time_point> nameTime_;
    std::string part_;
    std::string sending_;                // the part in flight
    std::future<std::string> inFlight_;  // its ETag
    std::uint64_t size_ = 0;
    std::string name_;      // claimed
    std::string uploadId_;  // of the multipart upload in progress
    std::vector<std::string> etags_;
    bool failed_ = false;
    bool committed_ = false;
};

// Streams the bytes of one new stored file of known size up as one PUT while they arrive: the
// name is claimed at the first byte, and a thread of its own sends what the appends leave in a
// small pipe. Given up before its commit, the PUT is cut off (S3 stores nothing of a PUT cut
// short), and one that got through all the same is removed.
class S3Store::StreamedWriter final : public FileStore::Writer {
public:
    StreamedWriter(S3Store& store, std::string type, std::string ext, std::uint64_t size)
        : store_(store), type_(std::move(type)), ext_(std::move(ext)), expected_(size), pipe_(kStreamBuffer) {}
    ~StreamedWriter() override { giveUp(); }

    void append(const char* data, std::size_t size) override {
        if (failed_ || committed_) throw FileError("the stored file cannot take more bytes");
        if (size_ + size > expected_) fail("more bytes than the " + std::to_string(expected_) + " announced");
        if (!sending_.valid()) start(Clock::now());
        if (!pipe_.push(data, size)) {
            failed_ = true;
            sending_.get();  // the transfer's own failure
            throw FileError("the upload of " + key(type_, name_) + " ended early");
        }
        size_ += size;
    }

    std::uint64_t size() const noexcept override { return size_; }

    std::string commit(Clock::time_point t) override {
        if (failed_ || committed_) throw FileError("the stored file was given up or committed already");
        if (size_ != expected_)
            fail("the stored file has " + std::to_string(size_) + " of the " + std::to_string(expected_) + " bytes announced");
        if (!sending_.valid()) start(t);
        pipe_.close();
        bool stored = false;
        try {
            stored = sending_.get();
        } catch (...) {
            failed_ = true;
            throw;
        }
        if (!stored) {
            failed_ = true;
            store_.refuseTaken(type_, name_);
        }
        committed_ = true;
        store_.release(type_, name_);
        return name_;
    }

private:
    void start(Clock::time_point t) {
        name_ = store_.claim(type_, ext_, t);
        sending_ = std::async(std::launch::async, [this, k = key(type_, name_)] {
            // However the PUT ends (the gateway may answer before the body is through), an append
            // waiting for room learns of it.
            struct EndsPipe {
                BytePipe& pipe;
                ~EndsPipe() { pipe.giveUp(); }
            } ends{pipe_};
            return store_.client_.putStreamed(
                k, expected_, [this](char* into, std::size_t max) { return pipe_.pull(into, max); },
                S3Client::Write::IfAbsent);
        });
    }

    [[noreturn]] void fail(const std::string& why) {
        failed_ = true;
        throw FileError(why);
    }

    void giveUp() noexcept {
        if (committed_ || !sending_.valid()) return;
        pipe_.giveUp();
        bool stored = false;
        try {
            stored = sending_.get();
        } catch (const std::exception&) {
        }
        if (stored) store_.removeLanded(type_, name_);
        store_.release(type_, name_);
    }

    S3Store& store_;
    std::string type_, ext_;
    const std::uint64_t expected_;
    BytePipe pipe_;
    std::future<bool> sending_;  // the PUT, once begun; true when it stored the object
    std::uint64_t size_ = 0;
    std::string name_;  // claimed
    bool failed_ = false;
    bool committed_ = false;
};

void S3Store::refuseTaken(const std::string& type, std::string& name) {
    release(type, name);
    const std::string taken = key(type, std::exchange(name, {}));
    throw FileError("the stored name " + taken + " was taken by a writer that did not claim it");
}

void S3Store::removeLanded(const std::string& type, const std::string& name) noexcept {
    // The claim says the key is ours.
    try {
        client_.remove(key(type, name));
    } catch (const std::exception& e) {
        std::cerr << "a stored file may stay for the sweep: " << e.what() << "\n";
    }
}

S3Store::S3Store(S3Address address, std::size_t partSize) : client_(std::move(address)), partSize_(partSize) {}

std::string S3Store::claimKey(const std::string& type, const std::string& name) { return kClaims + key(type, name); }

std::string S3Store::claim(const std::string& type, const std::string& ext, Clock::time_point t) {
    for (int i = 0; i < kNameTries; ++i) {
        const std::string name = formatStamp(t + std::chrono::milliseconds(i)) + ext;
        if (!client_.put(claimKey(type, name), {}, S3Client::Write::IfAbsent)) continue;
        bool free = false;
        try {
            free = !client_.head(key(type, name));
        } catch (...) {
            release(type, name);
            throw;
        }
        if (free) return name;
        release(type, name);
    }
    throw FileError("no free stored name for " + type + "/" + formatStamp(t) + ext + " in " + shownName());
}

void S3Store::release(const std::string& type, const std::string& name) noexcept {
    try {
        client_.remove(claimKey(type, name));
    } catch (const std::exception& e) {
        std::cerr << "a claim stays for the sweep: " << e.what() << "\n";
    }
}

std::unique_ptr<FileStore::Writer> S3Store::create(const std::string& type, const std::string& ext) {
    checkNew(type, ext);
    return std::make_unique<ObjectWriter>(*this, type, ext, std::nullopt);
}

std::unique_ptr<FileStore::Writer> S3Store::createStreamed(const std::string& type, const std::string& ext,
                                                           std::uint64_t size) {
    if (size <= partSize_ || size > kLargestPut) return FileStore::createStreamed(type, ext, size);
    checkNew(type, ext);
    return std::make_unique<StreamedWriter>(*this, type, ext, size);
}

std::string S3Store::moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                            Clock::time_point t) {
    checkNew(type, ext);
    std::ifstream in(source, std::ios::binary);
    if (!in) throw FileError("cannot read " + source.string());
    ObjectWriter writer(*this, type, ext, t);
    std::string buffer(partSize_, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) writer.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw FileError("cannot read " + source.string());
    return writer.commit(t);
}

bool S3Store::remove(const std::string& type, const std::string& resName) {
    checkKey(type, resName);
    if (!client_.head(key(type, resName))) return false;
    client_.remove(key(type, resName));
    return true;
}

std::optional<StoredInfo> S3Store::stat(const std::string& type, const std::string& resName) {
    checkKey(type, resName);
    const auto info = client_.head(key(type, resName));
    if (!info) return std::nullopt;
    return StoredInfo{info->size, Clock::time_point(std::chrono::seconds(info->modified)), info->etag};
}

void S3Store::list(const std::function<void(const StoredEntry&)>& visit) {
    for (const ObjectEntry& e : client_.list("")) {
        const auto slash = e.key.find('/');
        if (slash == std::string::npos) continue;
        StoredEntry entry{e.key.substr(0, slash), e.key.substr(slash + 1), e.modified};
        // Claims and whatever else shares the bucket are not stored files.
        if (!isStoredKeyPart(entry.type) || !isStoredKeyPart(entry.resName) || e.key.rfind(kClaims, 0) == 0) continue;
        visit(entry);
    }
}

int S3Store::sweepUnfinished(Clock::time_point startedBefore) {
    int removed = 0;
    for (const PendingUpload& u : client_.listMultipart("")) {
        if (u.initiated >= startedBefore) continue;
        client_.abortMultipart(u.key, u.uploadId);
        ++removed;
    }
    for (const ObjectEntry& e : client_.list(kClaims)) {
        if (e.modified >= startedBefore) continue;
        client_.remove(e.key);
        ++removed;
    }
    return removed;
}

std::unique_ptr<FileStore::Reader> S3Store::open(const std::string& type, const std::string& resName,
                                                 std::uint64_t offset, std::optional<std::uint64_t> length) {
    checkKey(type, resName);
    const std::string k = key(type, resName);
    const auto outside = [&] { return FileError("the range lies outside the stored file " + k); };
    // No byte asked for, or none left from the offset: S3 has no empty range, so the size decides.
    const auto emptyRead = [&] {
        const auto info = client_.head(k);
        if (!info) throw FileError("no stored file " + k + " in " + shownName());
        if (offset > info->size) throw outside();
        return std::make_unique<ObjectBytes>(nullptr);
    };
    if (length && *length == 0) return emptyRead();
    std::optional<ObjectRange> range;
    if (offset > 0 || length)
        range = ObjectRange{offset, length ? offset + *length - 1 : std::numeric_limits<std::uint64_t>::max() - 1};
    std::unique_ptr<ObjectReader> reader;
    try {
        reader = client_.open(k, range);
    } catch (const S3Error& e) {
        if (e.status == 404) throw FileError("no stored file " + k + " in " + shownName());
        if (e.status == 416 && !length) return emptyRead();
        if (e.status == 416) throw outside();
        throw;
    }
    // The gateway cuts a range short at the end; a reader of the whole range was asked for.
    if (length && offset + *length > reader->info().size) throw outside();
    return std::make_unique<ObjectBytes>(std::move(reader));
}

}  // namespace store
