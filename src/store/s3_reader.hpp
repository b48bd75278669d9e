#pragma once
// One object's bytes coming from the gateway, pulled by the caller at its own pace: the transfer
// pauses while what came is not taken, so a slow taker holds a bounded buffer, never the object.
#include <cstdint>
#include <string>

#include "store/curl_handles.hpp"
#include "store/s3_client.hpp"

namespace store {

class ObjectReader {
public:
    // Starts the prepared GET on easy and waits for the answer's head. Throws S3Error when the
    // answer is an error (its code and message read from the body) or no answer comes.
    ObjectReader(CurlEasy easy, CurlHeaders headers, std::string what);
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;
    ~ObjectReader();

    // The whole object's size, validator and time.
    const ObjectInfo& info() const noexcept { return info_; }
    // 206 for a range, else 200.
    long status() const noexcept { return status_; }
    // The bytes this answer carries.
    std::uint64_t length() const noexcept { return length_; }

    // Copies up to n bytes to out, waiting for them; 0 once every byte came. Throws S3Error when
    // the transfer breaks off or stalls.
    std::size_t read(char* out, std::size_t n);

private:
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t take(const char* data, std::size_t n);
    void pump();
    void readHead();
    [[noreturn]] void fail();

    CurlMulti multi_;
    CurlEasy easy_;
    CurlHeaders headers_;
    std::string what_;
    std::string buffer_;
    std::size_t taken_ = 0;
    bool started_ = false;  // the first byte of the body came: the head is complete
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    char error_[CURL_ERROR_SIZE] = {};
    long status_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t delivered_ = 0;
    ObjectInfo info_;
};

}  // namespace store
