/*
 * Writes and reads gzip with zlib, wholly in memory. Compression feeds one deflate stream piece by
 * piece, so that flushes can fall around the secret; decompression takes a single whole stream.
 * Failures are thrown as std::runtime_error, and the zlib state is freed on every path.
 */
#include "ui/compression.hpp"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace ui {

namespace {

struct Deflater {
    z_stream z{};
    Deflater() {
        // 15 window bits + 16: the gzip wrapper; level 6 is zlib's balance of time and size.
        if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start compressing the page");
    }
    ~Deflater() { deflateEnd(&z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void put(std::string_view in, int flush, std::string& out) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[16 * 1024];
        int rc = Z_OK;
        // A full buffer may mean more output is pending, so it goes round again. If nothing was
        // left, zlib answers Z_BUF_ERROR, which is harmless here; only Z_STREAM_ERROR throws.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("compressing the page failed");
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
};

}  // namespace

std::string gzipKeepingApart(std::string_view text, std::string_view secret) {
    Deflater d;
    std::string out;
    out.reserve(text.size() / 3 + 64);
    // With secret "S", "abScdS" goes in as "ab", "S", "cd", "S", and the empty rest finishes the
    // stream. An empty secret must skip the loop: it would be found at 0 forever and remove
    // nothing.
    while (!secret.empty()) {
        const auto at = text.find(secret);
        if (at == std::string_view::npos) break;
        d.put(text.substr(0, at), Z_FULL_FLUSH, out);
        d.put(text.substr(at, secret.size()), Z_FULL_FLUSH, out);
        text.remove_prefix(at + secret.size());
    }
    d.put(text, Z_FINISH, out);
    return out;
}

std::string gunzip(std::string_view compressed) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start inflating");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) return out;
        // Input that ends early, or is empty, lands here too, as inflate then reports Z_BUF_ERROR.
        if (rc != Z_OK) throw std::runtime_error("not a whole gzip stream");
    }
}

}  // namespace ui
