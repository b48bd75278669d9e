/*
 * Builds and checks the names under which files are stored, and holds streamed writes to their
 * announced size. A stored name joins a local-time stamp and a lower-cased extension; the key
 * checks keep type and name single path components. createStreamed wraps the writer from create(),
 * so a store that doesn't override it still gets the size check.
 */
#include "store/files.hpp"

#include <climits>
#include <cstdio>
#include <ctime>

#include "store/text.hpp"

namespace store {

namespace {

// Local broken-down time and the milliseconds within its second (floored, so times before
// 1970 work too).
std::tm localParts(Clock::time_point t, int& millis) {
    using namespace std::chrono;
    // For 250 ms before 1970 this gives second -1 and 750 ms, where truncation would give second 0
    // and -250 ms.
    const auto secs = floor<seconds>(t);
    millis = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
    const std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) throw std::runtime_error("the time cannot be written as a local date");
    return tm;
}

// The explicit length keeps the NUL in the set; a C string path would end at a NUL inside a name.
const std::string kSeparators("/\\\0", 3);

}  // namespace

std::string formatDate(Clock::time_point t) {
    int ms = 0;
    const std::tm tm = localParts(t, ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string formatStamp(Clock::time_point t) {
    int ms = 0;
    const std::tm tm = localParts(t, ms);
    char buf[40];
    // Zero padding fixes the width at 17 digits for four-digit years: 2024-03-05 07:08:09.042
    // becomes 20240305070809042.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string lowerExtension(const std::string& fileName) {
    // Only the last path component counts, whichever separator the client used.
    const std::size_t sep = fileName.find_last_of("/\\");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 1;
    const std::size_t dot = fileName.rfind('.');
    // A dot before the last separator belongs to a folder: "a.b/c" has start 4 and dot 1, so no
    // extension.
    if (dot == std::string::npos || dot < start) return "";
    std::string ext = fileName.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string storedExtension(const std::string& fileName) {
    constexpr std::size_t kStampDigits = 17;
    // With a NAME_MAX of 255 this leaves 238 bytes for the extension, its dot included.
    return std::string(utf8Prefix(lowerExtension(fileName), NAME_MAX - kStampDigits));
}

std::string FileStore::url(const std::string& type, const std::string& resName) {
    // The parts are encoded separately so that the slashes between them stay literal.
    return "files/" + percentEncode(type) + "/" + percentEncode(resName);
}

bool isStoredKeyPart(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    return s.find_first_of(kSeparators) == std::string::npos;
}

// What follows the 17 digits of a stored name: any text without a separator ("." too, from a
// client name ending in a dot), since the digits keep the name from being "." or "..".
bool isStoredExtension(const std::string& ext) { return ext.find_first_of(kSeparators) == std::string::npos; }

void checkKey(const std::string& type, const std::string& resName) {
    if (!isStoredKeyPart(type) || !isStoredKeyPart(resName))
        throw FileError("invalid stored file \"" + type + "/" + resName + "\"");
}

namespace {
// A writer of create() held to the number of bytes announced.
class ExactSizeWriter final : public FileStore::Writer {
public:
    ExactSizeWriter(std::unique_ptr<FileStore::Writer> writer, std::uint64_t size) : writer_(std::move(writer)), expected_(size) {}
    void append(const char* data, std::size_t size) override {
        // Checked before the bytes are passed on, so a block that goes over is refused whole: with
        // 10 announced and 8 written, 3 more throw.
        if (writer_->size() + size > expected_)
            throw FileError("more bytes than the " + std::to_string(expected_) + " announced");
        writer_->append(data, size);
    }
    std::uint64_t size() const noexcept override { return writer_->size(); }
    std::string commit(Clock::time_point t) override {
        // A short file never reaches the inner commit; destroying the inner writer uncommitted
        // then aborts it.
        if (writer_->size() != expected_)
            throw FileError("the stored file has " + std::to_string(writer_->size()) + " of the " +
                            std::to_string(expected_) + " bytes announced");
        return writer_->commit(t);
    }

private:
    std::unique_ptr<FileStore::Writer> writer_;
    std::uint64_t expected_;
};
}  // namespace

std::unique_ptr<FileStore::Writer> FileStore::createStreamed(const std::string& type, const std::string& ext,
                                                             std::uint64_t size) {
    // create() checks the category and extension, and its exceptions pass through unchanged.
    return std::make_unique<ExactSizeWriter>(create(type, ext), size);
}

}  // namespace store
