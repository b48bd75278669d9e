#pragma once
// Owners of libcurl's handles, and a pool of easy handles whose kept-alive connections are
// reused from one request to the next.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace store {

struct CurlEasyFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlMultiFree {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct CurlListFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

// A request's header lines.
class CurlHeaders {
public:
    void add(const std::string& line);
    curl_slist* get() const noexcept { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlListFree> list_;
};

// The value of an answer's header on a handle that has performed, or "" without one.
std::string responseHeader(CURL* h, const char* name);

// Throws std::runtime_error when libcurl cannot make a handle (out of memory).
CurlEasy newEasy();
CurlMulti newMulti();

class CurlPool {
public:
    // A handle borrowed from the pool; it goes back, reset, when the lease ends.
    class Lease {
    public:
        Lease(CurlPool& pool, CurlEasy handle) : pool_(&pool), handle_(std::move(handle)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        CURL* get() const noexcept { return handle_.get(); }

    private:
        CurlPool* pool_;
        CurlEasy handle_;
    };

    // At most `keep` idle handles are kept; more are freed when they come back.
    explicit CurlPool(std::size_t keep) : keep_(keep) {}
    Lease borrow();

private:
    void giveBack(CurlEasy handle);

    std::size_t keep_;
    std::mutex mutex_;
    std::vector<CurlEasy> idle_;
};

}  // namespace store
