#pragma once
// Files compiled into the binary (the client's scripts and styles, the application's pictures).
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
    std::string_view etag;    // quoted, from a hash of the bytes made at build time
    std::string_view gzip;    // the bytes compressed at build time; empty when that saves little
    std::string_view brotli;  // likewise
};

// Finds a file by name; nullptr when there is none.
const EmbeddedFile* findEmbedded(const std::vector<EmbeddedFile>& files, std::string_view name);

// The file's name with its build-time hash before the extension ("dom.0123456789abcdef.js"): a
// name that changes exactly when the bytes do, so it can be cached for good.
std::string versionedName(const EmbeddedFile& file);
// The file a versioned name stands for, when the hash is that file's current one; nullptr
// otherwise (a name of an earlier build).
const EmbeddedFile* findVersioned(const std::vector<EmbeddedFile>& files, std::string_view name);

}  // namespace ui

const std::vector<ui::EmbeddedFile>& ui_client();
