#pragma once
// The stored files in an S3 bucket: the object <type>/<stored name> holds the stored file of that
// key. A new file goes up as one PUT when it is smaller than a part, else as a multipart upload
// in parts of partSize sent as the bytes arrive, so that a writer holds at most two parts; one
// whose size is known and whose bytes come in one go streams up as one PUT instead.
//
// S3 cannot refuse to complete a multipart upload onto an existing key, so a stored name is first
// claimed: a small object .claims/<type>/<stored name> written only if absent (If-None-Match: *,
// which the gateway decides), then the key checked free; every writer of this store does the
// same, on one server or several, so two never take one name. The claim goes once the file is
// there (or the write given up). A killed writer's claim and unfinished multipart upload are
// removed by sweepUnfinished. Claims are not stored files: they have three key parts.
#include <cstddef>

#include "store/files.hpp"
#include "store/s3_client.hpp"

namespace store {

class S3Store final : public FileStore {
public:
    static constexpr std::size_t kPartSize = 8 << 20;

    // partSize is at least the gateway's minimum part (5 MiB) for a real store; the tests
    // leave it at 8 MiB.
    explicit S3Store(S3Address address, std::size_t partSize = kPartSize);

    std::unique_ptr<Writer> create(const std::string& type, const std::string& ext) override;
    // A file larger than a part (up to S3's largest PUT) goes up as one PUT streamed as its bytes
    // arrive, holding at most kStreamBuffer of them: a multipart upload's parts each wait for
    // the gateway to settle, which the single request does once.
    std::unique_ptr<Writer> createStreamed(const std::string& type, const std::string& ext, std::uint64_t size) override;
    static constexpr std::size_t kStreamBuffer = 8 << 20;
    static constexpr std::uint64_t kLargestPut = 5ull << 30;
    void checkRoom(std::uint64_t) const override {}
    // Sends source's bytes up as a writer would and leaves source in place.
    std::string moveIn(const std::filesystem::path& source, const std::string& type, const std::string& ext,
                       Clock::time_point t) override;
    bool remove(const std::string& type, const std::string& resName) override;
    std::optional<StoredInfo> stat(const std::string& type, const std::string& resName) override;
    void list(const std::function<void(const StoredEntry&)>& visit) override;
    int sweepUnfinished(Clock::time_point startedBefore) override;
    std::optional<std::filesystem::path> localPath(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
    std::unique_ptr<Reader> open(const std::string& type, const std::string& resName, std::uint64_t offset,
                                 std::optional<std::uint64_t> length) override;
    // "http://host:port/bucket": the address without its key.
    std::string shownName() const override { return client_.where(); }

    S3Client& client() noexcept { return client_; }

private:
    class ObjectWriter;
    friend class ObjectWriter;
    class StreamedWriter;
    friend class StreamedWriter;

    // Claims the first free stored name stamp(t + i ms) + ext of the category; returns it.
    std::string claim(const std::string& type, const std::string& ext, Clock::time_point t);
    // Gives a claim up; a failure only leaves it for the sweep.
    void release(const std::string& type, const std::string& name) noexcept;
    // A write under a claimed name found the key taken all the same: another's file stays, the
    // claim goes, and the writer learns why (name is cleared).
    [[noreturn]] void refuseTaken(const std::string& type, std::string& name);
    // A given-up write may still have landed under its claimed name: it is removed, or left to
    // the sweep when the bucket cannot be reached.
    void removeLanded(const std::string& type, const std::string& name) noexcept;
    static std::string key(const std::string& type, const std::string& name) { return type + "/" + name; }
    static std::string claimKey(const std::string& type, const std::string& name);

    S3Client client_;
    std::size_t partSize_;
};

}  // namespace store
