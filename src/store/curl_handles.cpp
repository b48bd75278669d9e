#include "store/curl_handles.hpp"

#include <stdexcept>

namespace store {

void CurlHeaders::add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (!grown) throw std::runtime_error("out of memory for a request header");
    (void)list_.release();  // the grown list holds the old one
    list_.reset(grown);
}

std::string responseHeader(CURL* h, const char* name) {
    curl_header* found = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found) return {};
    return found->value;
}

CurlEasy newEasy() {
    CurlEasy h(curl_easy_init());
    if (!h) throw std::runtime_error("libcurl could not make a request handle");
    return h;
}

CurlMulti newMulti() {
    CurlMulti h(curl_multi_init());
    if (!h) throw std::runtime_error("libcurl could not make a transfer handle");
    return h;
}

CurlPool::Lease::~Lease() {
    if (handle_) pool_->giveBack(std::move(handle_));
}

CurlPool::Lease CurlPool::borrow() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CurlEasy h = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(h));
        }
    }
    return Lease(*this, newEasy());
}

void CurlPool::giveBack(CurlEasy handle) {
    // A reset handle keeps its connections and its DNS cache.
    curl_easy_reset(handle.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(handle));
}

}  // namespace store
