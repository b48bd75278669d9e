/*
 * Runs one HTTP download on the caller's own thread, through a libcurl multi handle of its own.
 * The constructor pumps until the first body byte or the end of the transfer, then reads status
 * and headers. After that the transfer moves only inside read, which pumps while nothing is held:
 * libcurl calls back into take, which fills buffer_, and read copies out from taken_ onwards. At
 * the end delivered_ must equal length_, so a body cut short is an error and not an early end.
 */
#include "store/s3_reader.hpp"

#include <algorithm>
#include <cstring>

namespace store {

namespace {

// What is held of the body that the caller has not taken; past it the transfer pauses.
constexpr std::size_t kHeld = 1 << 20;
constexpr std::size_t kMaxErrorBody = 64 << 10;

}  // namespace

ObjectReader::ObjectReader(CurlEasy easy, CurlHeaders headers, std::string what)
    : multi_(newMulti()), easy_(std::move(easy)), headers_(std::move(headers)), what_(std::move(what)) {
    // libcurl keeps raw pointers to error_ and to this object, so the reader must stay at one
    // address while the transfer lives.
    curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_.get(), CURLOPT_BUFFERSIZE, 256L << 10);
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
        throw S3Error(what_ + " could not be started", 0, {});
    while (!started_ && !done_) pump();
    readHead();
}

ObjectReader::~ObjectReader() { curl_multi_remove_handle(multi_.get(), easy_.get()); }

void ObjectReader::readHead() {
    // Asked for here too, because an answer without a body never reaches take.
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
    if (done_ && result_ != CURLE_OK) fail();
    if (status_ >= 300) throw answerError(what_, status_, buffer_);
    length_ = leadingNumber(responseHeader(easy_.get(), "Content-Length"));
    info_.etag = responseHeader(easy_.get(), "ETag");
    info_.modified = httpTime(responseHeader(easy_.get(), "Last-Modified"));
    // Holds for a whole object; in a 206 Content-Length counts the range alone, so "bytes
    // 0-99/1234" leaves length_ at 100 and makes info_.size 1234.
    info_.size = length_;
    // "bytes 0-99/1234": the whole object's size follows the slash.
    const std::string range = responseHeader(easy_.get(), "Content-Range");
    if (const auto slash = range.rfind('/'); status_ == 206 && slash != std::string::npos)
        info_.size = leadingNumber(std::string_view(range).substr(slash + 1));
}

std::size_t ObjectReader::onData(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<ObjectReader*>(self)->take(data, size * count);
}

std::size_t ObjectReader::take(const char* data, std::size_t n) {
    if (!started_) {
        started_ = true;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
    }
    if (status_ >= 300) {  // an error's XML: kept whole to read its code
        if (buffer_.size() + n > kMaxErrorBody) return 0;
        buffer_.append(data, n);
        return n;
    }
    // Tested before the append, so the buffer can pass kHeld by one delivery. Nothing of data may
    // be kept when pausing: libcurl hands the same bytes over again.
    if (buffer_.size() - taken_ >= kHeld) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = 0;
    }
    buffer_.append(data, n);
    return n;
}

void ObjectReader::pump() {
    if (paused_) {
        // Cleared before the call, as take may set it again inside; clearing it afterwards would
        // lose that pause and leave the transfer stuck.
        paused_ = false;
        // May hand over the held data at once, and pause again.
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) throw S3Error(what_ + " failed in libcurl", 0, {});
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = m->data.result;
        }
    }
    const bool haveData = buffer_.size() > taken_;
    if (!done_ && !haveData && !paused_)
        curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
}

void ObjectReader::fail() { throw transferError(what_, result_, error_); }

std::size_t ObjectReader::read(char* out, std::size_t n) {
    while (buffer_.size() == taken_ && !done_) pump();
    // Bytes that came before a failure are handed out first; the error follows once they are
    // taken.
    if (buffer_.size() == taken_) {
        if (result_ != CURLE_OK) fail();
        if (delivered_ != length_)
            throw S3Error(what_ + " ended after " + std::to_string(delivered_) + " of " + std::to_string(length_) +
                              " bytes",
                          status_, {});
        return 0;
    }
    // Can be less than n: with 300 bytes held and n at 1000 it returns 300 and does not wait for
    // more.
    const std::size_t k = std::min(n, buffer_.size() - taken_);
    std::memcpy(out, buffer_.data() + taken_, k);
    taken_ += k;
    delivered_ += k;
    return k;
}

}  // namespace store
