#pragma once
// The S3 cases run against the gateway that NETDISK_TEST_S3 names (an s3:// address; `./netdisk
// test` starts a scratch Ceph). Without it they skip, unless CI=true, where a missing store fails
// them. Each test works in a bucket of its own, emptied and removed at its end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "store/s3_client.hpp"
#include "store/test_server.hpp"

namespace store_test {

inline std::optional<std::string> testS3() { return testServer("NETDISK_TEST_S3", "object store"); }

// Removes every object and unfinished multipart upload of the client's bucket.
inline void emptyBucket(store::S3Client& client) {
    for (const auto& u : client.listMultipart("")) client.abortMultipart(u.key, u.uploadId);
    for (const auto& e : client.list("")) client.remove(e.key);
}

class ScratchBucket {
public:
    // The address of a fresh bucket on the server of `uri`.
    explicit ScratchBucket(const std::string& uri) {
        std::random_device rd;
        address_ = store::parseS3Address(uri);
        address_.bucket = "t" + std::to_string(rd()) + "-" + std::to_string(rd());
        uri_ = uri.substr(0, uri.rfind('/') + 1) + address_.bucket;
        store::S3Client(address_).createBucket();
    }
    ~ScratchBucket() {
        try {
            store::S3Client client(address_);
            emptyBucket(client);
            client.removeBucket();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "removing the test's bucket: " << e.what();
        }
    }
    ScratchBucket(const ScratchBucket&) = delete;
    ScratchBucket& operator=(const ScratchBucket&) = delete;

    const store::S3Address& address() const { return address_; }
    const std::string& uri() const { return uri_; }  // s3://…/bucket

private:
    store::S3Address address_;
    std::string uri_;
};

}  // namespace store_test
