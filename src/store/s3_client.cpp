/*
 * Speaks the S3 protocol over libcurl: buckets, single objects, listings and multipart uploads.
 * Most calls fill a Request and hand it to perform, which signs and sends it on a pooled handle
 * and returns the Response whatever its HTTP status; the caller decides which statuses are errors.
 * Reading an object goes another way: open sets up a separate handle and gives it to a reader,
 * which get drains into a sink. A multipart upload runs createMultipart, uploadPart, then
 * completeMultipart or abortMultipart, tied together by the upload id and the ETags.
 */
#include "store/s3_client.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "store/s3_reader.hpp"
#include "store/s3_xml.hpp"
#include "store/text.hpp"

namespace store {

namespace {

constexpr std::size_t kMaxAnswer = 16 << 20;  // an XML answer; listings of 1000 keys are far less
constexpr std::size_t kCopyBuffer = 256 << 10;

// A query in the signature's canonical form: names sorted, values encoded, "name=" for a flag.
std::string query(std::vector<std::pair<std::string, std::string>> items) {
    // Listing the pairs (prefix, a) and (list-type, 2) gives "list-type=2&prefix=a", whatever
    // order the caller used.
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percentEncode(name) + "=" + percentEncode(value);
    }
    return out;
}

constexpr std::size_t kPullSize = 1 << 20;

// libcurl's read callback. A pull that returns nothing aborts the transfer, so perform throws; a
// pull of 0 bytes means the end of the body.
std::size_t pullBody(char* into, std::size_t size, std::size_t count, void* pull) {
    const auto n = (*static_cast<const S3Client::Pull*>(pull))(into, size * count);
    return n ? *n : CURL_READFUNC_ABORT;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto& body = *static_cast<std::string*>(out);
    const std::size_t n = size * count;
    // Taking fewer bytes than were offered makes libcurl fail the transfer with a write error,
    // which perform throws. A body of exactly 16 MiB still passes.
    if (body.size() + n > kMaxAnswer) return 0;  // aborts the transfer
    body.append(data, n);
    return n;
}

std::chrono::system_clock::time_point timePoint(std::int64_t unixSeconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

}  // namespace

// Reads the digits at the start and ignores what follows: "120 x" gives 120. Empty text, text
// without leading digits and a number too large for 64 bits leave n at 0.
std::uint64_t leadingNumber(std::string_view s) {
    std::uint64_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

// Code and Message come from the XML error body. An answer without one, as to a HEAD, still gives
// a usable text with the status alone.
S3Error answerError(const std::string& what, long status, std::string_view body) {
    std::string code = s3xml::text(body, "Code").value_or("");
    std::string message = s3xml::text(body, "Message").value_or("");
    std::string text = what + " answered " + std::to_string(status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + message;
    return S3Error(text, status, std::move(code));
}

S3Error transferError(const std::string& what, CURLcode code, const char* detail) {
    std::string text = what + " failed: ";
    // libcurl may leave the error buffer empty; the general text for the code then stands in.
    text += detail && *detail ? detail : curl_easy_strerror(code);
    return S3Error(text, 0, {});
}

// An unreadable or missing date gives 0, as does a date before 1970.
std::int64_t httpTime(const std::string& date) {
    const time_t t = curl_getdate(date.c_str(), nullptr);
    return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// Reads the time as UTC, since timegm ignores the local zone; a fraction or "Z" after the seconds
// is not looked at. "1970-01-02T00:00:00Z" gives 86400, and text without all six numbers gives 0.
std::int64_t isoTime(const std::string& time) {
    std::tm tm{};
    if (std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm));
}

// One request as perform takes it. body and pull only point at the caller's data, which must live
// until perform returns. When both are set, body wins; an empty body still differs from none, as
// it sends a length of 0.
struct S3Client::Request {
    std::string method = "GET";
    std::string key;    // empty for the bucket itself
    std::string query;  // canonical
    std::vector<std::string> headers;
    std::optional<std::string_view> body;
    // A body pulled as it goes up instead, of this size.
    const Pull* pull = nullptr;
    std::uint64_t pullSize = 0;
    std::string what() const { return method + " " + (key.empty() ? std::string("the bucket") : key); }
};

struct S3Client::Response {
    long status = 0;
    std::string body;
    std::string etag;
    std::string lastModified;
    std::string contentLength;
};

namespace {

// Everything a request to the gateway sets on its handle: the URL, the signature, the method.
void prepare(CURL* h, const S3Address& a, const std::string& url, const std::string& method, CurlHeaders& headers,
             char* errorBuffer) {
    // The form is provider, provider, region, service, such as "aws:amz:us-east-1:s3"; the region
    // is part of what gets signed.
    const std::string sigv4 = "aws:amz:" + a.region + ":s3";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, a.accessKey.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, a.secretKey.c_str());
    // Keeps libcurl from using signals for its timeouts, which is not safe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    // A transfer that moves no byte for a minute is given up (a paused one is not counted).
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // The signature then leaves the body out, so a streamed upload need not be read once for its
    // hash before it is sent.
    headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    // Headers given here are signed: an "Expect:" that takes curl's own away would be signed
    // but not sent. The gateway answers an Expect: 100-continue at once.
    if (method == "HEAD")
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

}  // namespace

std::string S3Client::about(const Request& q) const { return q.what() + " at " + where(); }

S3Client::S3Client(S3Address address) : address_(std::move(address)), pool_(16) {}

S3Client::~S3Client() = default;

std::string S3Client::where() const { return address_.endpoint() + "/" + address_.bucket; }

std::string S3Client::url(const std::string& key, const std::string& q) const {
    std::string out = where();
    if (!key.empty()) out += "/" + percentEncode(key, true);
    if (!q.empty()) out += "?" + q;
    return out;
}

// Returns normally for an HTTP error such as 404 or 500 and throws only when the transfer itself
// fails. Callers therefore have to check the status before they use the rest of the Response.
S3Client::Response S3Client::perform(const Request& request) {
    const std::string what = about(request);
    auto lease = pool_.borrow();
    CURL* h = lease.get();
    CurlHeaders headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string target = url(request.key, request.query);
    prepare(h, address_, target, request.method, headers, errorBuffer);
    for (const auto& line : request.headers) headers.add(line);
    if (request.body) {
        // Without this line libcurl would label the body as a web form. POSTFIELDS would also make
        // the method POST, but the custom method set in prepare overrides the name, so a PUT stays
        // a PUT.
        headers.add("Content-Type: application/octet-stream");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // Never a null pointer: libcurl would read the body from its read callback instead.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
    } else if (request.pull) {
        headers.add("Content-Type: application/octet-stream");
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.pullSize));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, pullBody);
        curl_easy_setopt(h, CURLOPT_READDATA, request.pull);
        // Large reads: each pull is a hand-off between threads.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPullSize));
    }
    // libcurl keeps the pointer to this list without copying it, so headers must outlive the
    // transfer and every line has to be added before this point.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    Response r;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) throw transferError(what, rc, errorBuffer);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.etag = responseHeader(h, "ETag");
    r.lastModified = responseHeader(h, "Last-Modified");
    r.contentLength = responseHeader(h, "Content-Length");
    return r;
}

void S3Client::createBucket() {
    Request q;
    q.method = "PUT";
    q.body = std::string_view();
    const Response r = perform(q);
    // A 409 with this code means an earlier call already made the bucket for the same owner, so
    // creating it again succeeds. Any other 409, such as a name held by someone else, is an error.
    if (r.status >= 300 && !(r.status == 409 && s3xml::text(r.body, "Code") == "BucketAlreadyOwnedByYou"))
        throw answerError(about(q), r.status, r.body);
}

void S3Client::checkBucket() {
    Request q;
    q.method = "HEAD";
    const Response r = perform(q);
    if (r.status >= 300) throw answerError(about(q), r.status, r.body);
}

void S3Client::removeBucket() {
    Request q;
    q.method = "DELETE";
    const Response r = perform(q);
    if (r.status >= 300) throw answerError(about(q), r.status, r.body);
}

bool S3Client::put(const std::string& key, std::string_view body, Write mode) {
    Request q;
    q.method = "PUT";
    q.key = key;
    q.body = body;
    // Asks the server to store the object only if the key is free; it answers 412 otherwise, which
    // putAnswered turns into false.
    if (mode == Write::IfAbsent) q.headers.push_back("If-None-Match: *");
    return putAnswered(q, perform(q), mode);
}

bool S3Client::putStreamed(const std::string& key, std::uint64_t size, const Pull& pull, Write mode) {
    Request q;
    q.method = "PUT";
    q.key = key;
    q.pull = &pull;
    // The size goes out as the Content-Length before the body does, so pull has to deliver exactly
    // this many bytes.
    q.pullSize = size;
    if (mode == Write::IfAbsent) q.headers.push_back("If-None-Match: *");
    return putAnswered(q, perform(q), mode);
}

// False means one thing only: an IfAbsent write found the key taken. A 412 in another mode is
// thrown like other failures.
bool S3Client::putAnswered(const Request& q, const Response& r, Write mode) const {
    if (r.status == 412 && mode == Write::IfAbsent) return false;
    if (r.status >= 300) throw answerError(about(q), r.status, r.body);
    return true;
}

std::optional<ObjectInfo> S3Client::head(const std::string& key) {
    Request q;
    q.method = "HEAD";
    q.key = key;
    const Response r = perform(q);
    if (r.status == 404) return std::nullopt;
    if (r.status >= 300) throw answerError(about(q), r.status, r.body);
    // A HEAD answer has no body, so the object's size is taken from the Content-Length header.
    return ObjectInfo{leadingNumber(r.contentLength), r.etag, httpTime(r.lastModified)};
}

void S3Client::remove(const std::string& key) {
    Request q;
    q.method = "DELETE";
    q.key = key;
    const Response r = perform(q);
    // An object that is already gone counts as removed, so a repeated call does no harm.
    if (r.status >= 300 && r.status != 404) throw answerError(about(q), r.status, r.body);
}

// Gathers the pages into one vector. With 2500 matching keys and pages of 1000, three requests go
// out, the second and third carrying the token from the answer before.
std::vector<ObjectEntry> S3Client::list(const std::string& prefix, int pageSize) {
    std::vector<ObjectEntry> out;
    std::string token;
    while (true) {
        Request q;
        std::vector<std::pair<std::string, std::string>> items = {
            {"list-type", "2"}, {"max-keys", std::to_string(pageSize)}, {"prefix", prefix}};
        if (!token.empty()) items.emplace_back("continuation-token", token);
        q.query = query(std::move(items));
        const Response r = perform(q);
        if (r.status >= 300) throw answerError("listing " + prefix + "* at " + where(), r.status, r.body);
        for (std::string_view item : s3xml::elements(r.body, "Contents")) {
            out.push_back({s3xml::text(item, "Key").value_or(""), leadingNumber(s3xml::text(item, "Size").value_or("0")),
                           timePoint(isoTime(s3xml::text(item, "LastModified").value_or("")))});
        }
        if (s3xml::text(r.body, "IsTruncated").value_or("false") != "true") break;
        token = s3xml::text(r.body, "NextContinuationToken").value_or("");
        // Going on without a token would ask for the first page again, without end.
        if (token.empty()) throw S3Error("listing " + prefix + "* at " + where() + " was cut without a way on", r.status, {});
    }
    return out;
}

std::unique_ptr<ObjectReader> S3Client::open(const std::string& key, std::optional<ObjectRange> range) {
    const std::string what = "GET " + key + " at " + where();
    CurlEasy easy = newEasy();
    CurlHeaders headers;
    // The reader keeps its own error buffer; this one serves for the set-up only.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    prepare(easy.get(), address_, url(key), "GET", headers, errorBuffer);
    // The handle outlives this function but errorBuffer does not, so libcurl must not keep its
    // address.
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);
    if (range)
        headers.add("Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // The header list moves along with the handle because libcurl still points into it.
    return std::make_unique<ObjectReader>(std::move(easy), std::move(headers), what);
}

ObjectInfo S3Client::get(const std::string& key, std::optional<ObjectRange> range, const Sink& sink) {
    const auto reader = open(key, range);
    std::string buffer(kCopyBuffer, '\0');
    while (const std::size_t n = reader->read(buffer.data(), buffer.size())) sink(std::string_view(buffer.data(), n));
    return reader->info();
}

std::string S3Client::createMultipart(const std::string& key) {
    Request q;
    q.method = "POST";
    q.key = key;
    q.query = query({{"uploads", ""}});
    // Sets an empty body rather than none, so that the POST goes out with a length of 0.
    q.body = std::string_view();
    const Response r = perform(q);
    if (r.status >= 300) throw answerError("starting a multipart upload of " + key + " at " + where(), r.status, r.body);
    auto id = s3xml::text(r.body, "UploadId");
    if (!id || id->empty()) throw S3Error("starting a multipart upload of " + key + " at " + where() + " gave no upload id", r.status, {});
    return *id;
}

// Part numbers start at 1. The caller keeps the returned ETag at index partNumber - 1 for
// completeMultipart.
std::string S3Client::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                 std::string_view bytes) {
    Request q;
    q.method = "PUT";
    q.key = key;
    q.query = query({{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}});
    q.body = bytes;
    const Response r = perform(q);
    const std::string what = "part " + std::to_string(partNumber) + " of " + key + " at " + where();
    if (r.status >= 300) throw answerError(what, r.status, r.body);
    if (r.etag.empty()) throw S3Error(what + " came back without an ETag", r.status, {});
    return r.etag;
}

void S3Client::completeMultipart(const std::string& key, const std::string& uploadId,
                                 const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    // The position gives the part number: etags[0] is part 1. The vector must therefore be in part
    // order without gaps. ETags usually carry quotes, hence the escaping.
    for (std::size_t i = 0; i < etags.size(); ++i)
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + s3xml::escape(etags[i]) +
               "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    Request q;
    q.method = "POST";
    q.key = key;
    q.query = query({{"uploadId", uploadId}});
    q.body = xml;
    const Response r = perform(q);
    const std::string what = "completing the multipart upload of " + key + " at " + where();
    // The join may fail after its 200 went out: the body then holds an Error.
    if (r.status >= 300 || r.body.find("<Error>") != std::string::npos) throw answerError(what, r.status, r.body);
}

void S3Client::abortMultipart(const std::string& key, const std::string& uploadId) {
    Request q;
    q.method = "DELETE";
    q.key = key;
    q.query = query({{"uploadId", uploadId}});
    const Response r = perform(q);
    // A 404 means the upload no longer exists, which is what the caller wanted.
    if (r.status >= 300 && r.status != 404)
        throw answerError("aborting the multipart upload of " + key + " at " + where(), r.status, r.body);
}

std::vector<PendingUpload> S3Client::listMultipart(const std::string& prefix) {
    std::vector<PendingUpload> out;
    std::string keyMarker, idMarker;
    while (true) {
        Request q;
        std::vector<std::pair<std::string, std::string>> items = {{"prefix", prefix}, {"uploads", ""}};
        if (!keyMarker.empty()) items.emplace_back("key-marker", keyMarker);
        // Several uploads may share a key, so the key marker alone could not say where among them
        // the page ended; the id marker settles that.
        if (!idMarker.empty()) items.emplace_back("upload-id-marker", idMarker);
        q.query = query(std::move(items));
        const Response r = perform(q);
        if (r.status >= 300) throw answerError("listing the multipart uploads at " + where(), r.status, r.body);
        for (std::string_view item : s3xml::elements(r.body, "Upload")) {
            out.push_back({s3xml::text(item, "Key").value_or(""), s3xml::text(item, "UploadId").value_or(""),
                           timePoint(isoTime(s3xml::text(item, "Initiated").value_or("")))});
        }
        if (s3xml::text(r.body, "IsTruncated").value_or("false") != "true") break;
        keyMarker = s3xml::text(r.body, "NextKeyMarker").value_or("");
        idMarker = s3xml::text(r.body, "NextUploadIdMarker").value_or("");
        // Only the key marker is required to go on. Without it the next request would start over
        // from the first page.
        if (keyMarker.empty()) throw S3Error("listing the multipart uploads at " + where() + " was cut without a way on", r.status, {});
    }
    return out;
}

}  // namespace store
