/*
 * Finds files by plain name, or by a name carrying 16 characters of the ETag, so that what
 * versionedName builds leads back to its file only while that part is unchanged.
 */
#include "ui/embedded.hpp"

namespace ui {

namespace {
constexpr std::size_t kVersionLength = 16;

// The hash part of the file's ETag ("\"<hex>\"").
std::string_view versionOf(const EmbeddedFile& file) {
    // Skips the opening quote; an ETag of 17 characters or fewer gives an empty version, which
    // findVersioned matches to no name.
    return file.etag.size() > kVersionLength + 1 ? file.etag.substr(1, kVersionLength) : std::string_view();
}
}  // namespace

const EmbeddedFile* findEmbedded(const std::vector<EmbeddedFile>& files, std::string_view name) {
    for (const auto& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::string versionedName(const EmbeddedFile& file) {
    const auto dot = file.name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? file.name : file.name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.name.substr(dot);
    return std::string(stem) + "." + std::string(versionOf(file)) + std::string(ext);
}

const EmbeddedFile* findVersioned(const std::vector<EmbeddedFile>& files, std::string_view name) {
    // "<stem>.<version>.<ext>" or "<stem>.<version>"
    const auto last = name.rfind('.');
    // With the dot at 0, last - 1 would wrap round.
    if (last == std::string_view::npos || last == 0) return nullptr;
    std::string_view version;
    std::string rebuilt;
    const auto before = name.rfind('.', last - 1);
    // In "dom.0123456789abcdef.js" the dots are at 3 and 20: 20 - 3 - 1 = 16, and the rebuilt name
    // is "dom.js".
    if (before != std::string_view::npos && last - before - 1 == kVersionLength) {
        version = name.substr(before + 1, kVersionLength);
        rebuilt = std::string(name.substr(0, before)) + std::string(name.substr(last));
    } else if (name.size() - last - 1 == kVersionLength) {
        version = name.substr(last + 1);
        rebuilt = std::string(name.substr(0, last));
    } else {
        return nullptr;
    }
    const EmbeddedFile* f = findEmbedded(files, rebuilt);
    return f && versionOf(*f) == version ? f : nullptr;
}

}  // namespace ui
