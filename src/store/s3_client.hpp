#pragma once
// Requests to an S3 bucket over libcurl: objects addressed by path below the endpoint, each
// request signed with AWS Signature Version 4 (the payload left unsigned, as TLS or the loopback
// carries it). Blocking; safe to call from several threads at once. Every failure is an S3Error
// naming the request, the gateway's error code and its message; the secret key never appears.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/address.hpp"
#include "store/curl_handles.hpp"
#include "store/files.hpp"

namespace store {

struct S3Error : FileError {
    S3Error(const std::string& what, long status, std::string code)
        : FileError(what), status(status), code(std::move(code)) {}
    long status;       // the HTTP status, 0 when no answer came
    std::string code;  // the gateway's error code ("NoSuchKey"), or empty
};

struct ObjectInfo {
    std::uint64_t size = 0;        // the whole object's
    std::string etag;              // as the gateway quotes it
    std::int64_t modified = 0;     // Last-Modified, Unix seconds
};

struct ObjectEntry {
    std::string key;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

struct PendingUpload {
    std::string key;
    std::string uploadId;
    std::chrono::system_clock::time_point initiated;
};

// Bytes [first, last] of an object.
struct ObjectRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The error of an answer with status >= 300, its code and message read from the XML body.
// what names the request ("GET doc/x from http://host:port/bucket").
S3Error answerError(const std::string& what, long status, std::string_view body);
// The error of a transfer that got no whole answer.
S3Error transferError(const std::string& what, CURLcode code, const char* detail);
// The decimal number at the start of s ("1234" of "1234/5"), 0 without one.
std::uint64_t leadingNumber(std::string_view s);
// Last-Modified's HTTP date or a listing's ISO 8601 time as Unix seconds; 0 when unreadable.
std::int64_t httpTime(const std::string& date);
std::int64_t isoTime(const std::string& time);

class ObjectReader;

class S3Client {
public:
    explicit S3Client(S3Address address);
    ~S3Client();
    const S3Address& address() const noexcept { return address_; }
    // "http://host:port/bucket", for messages.
    std::string where() const;

    enum class Write { Replace, IfAbsent };
    // Makes the bucket (owned by the key's user); an existing one of the same owner is no error.
    void createBucket();
    // Throws S3Error unless the bucket is there and the key may use it.
    void checkBucket();
    // Removes the bucket, which must be empty.
    void removeBucket();

    // Stores body under key. With IfAbsent an existing key is left alone and false comes back
    // (the gateway checks If-None-Match: * itself, so two writers cannot both win).
    bool put(const std::string& key, std::string_view body, Write mode = Write::Replace);
    // The same with a body of `size` bytes pulled as they come: pull fills up to max bytes and
    // returns how many (0 only at the end), or nothing to give the transfer up. The body goes
    // up as it is pulled, so the caller holds no more of it than it wants to.
    using Pull = std::function<std::optional<std::size_t>(char* into, std::size_t max)>;
    bool putStreamed(const std::string& key, std::uint64_t size, const Pull& pull, Write mode = Write::Replace);
    // nullopt when the key is missing.
    std::optional<ObjectInfo> head(const std::string& key);
    // Removes the object; a missing key is no error (S3 answers 204 either way).
    void remove(const std::string& key);
    // Every key under prefix with its size and time, asking for pageSize keys at a time and
    // following the listing's continuation.
    std::vector<ObjectEntry> list(const std::string& prefix, int pageSize = 1000);

    // Streams the object, or the range of it, to sink as it arrives; returns what the object is.
    // Throws S3Error with status 404 when the key is missing and 416 when the range lies past it.
    using Sink = std::function<void(std::string_view)>;
    ObjectInfo get(const std::string& key, std::optional<ObjectRange> range, const Sink& sink);
    // The same as a reader that the caller pulls bytes from at its own pace.
    std::unique_ptr<ObjectReader> open(const std::string& key, std::optional<ObjectRange> range);

    // Multipart uploads: every part but the last at least 5 MiB; parts number from 1.
    std::string createMultipart(const std::string& key);
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, std::string_view bytes);
    // Joins the parts (their ETags in order) into the object.
    void completeMultipart(const std::string& key, const std::string& uploadId, const std::vector<std::string>& etags);
    void abortMultipart(const std::string& key, const std::string& uploadId);
    // Multipart uploads under prefix that were begun and neither completed nor aborted.
    std::vector<PendingUpload> listMultipart(const std::string& prefix);

    // The URL of key, path-style, with the key's bytes percent-encoded as the signature wants.
    std::string url(const std::string& key, const std::string& query = {}) const;

private:
    struct Request;
    struct Response;
    Response perform(const Request& request);
    bool putAnswered(const Request& request, const Response& r, Write mode) const;
    std::string about(const Request& request) const;

    S3Address address_;
    CurlPool pool_;
};

}  // namespace store
