/*
 * Finds a file's content type by its extension, first in the table read at construction, then
 * among the built-in types. Text types also get a charset: typeOf() takes UTF-8 without reading
 * anything, while typeOfFile() and typeOfObject() judge by the first bytes and fall back to
 * gb18030. That verdict is remembered under a string naming the exact version of the content, in a
 * bounded store guarded by the mutex.
 */
#include "ui/content_types.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "ui/static_files.hpp"
#include "ui/utf8.hpp"

namespace ui {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The last extension in lower case without its dot: "a.tar.GZ" gives "gz". A name without one, or
// ending in a bare dot, gives an empty string.
std::string extensionOf(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    return ext.size() < 2 ? std::string() : lower(ext.substr(1));
}

bool isText(std::string_view type) { return type.rfind("text/", 0) == 0; }
}  // namespace

ContentTypes::ContentTypes(const std::filesystem::path& table) {
    std::ifstream in(table);
    if (!in) {
        std::cerr << "content types: cannot read " << table.string() << "; using the built-in table only" << std::endl;
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A line is a type and then its extensions, "text/plain txt log". As emplace keeps what is
        // there, the first line to name an extension wins.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) byExtension_.emplace(lower(ext), lower(type));
    }
}

std::string ContentTypes::baseType(const std::filesystem::path& file) const {
    const std::string ext = extensionOf(file);
    if (ext.empty()) return "application/octet-stream";
    if (auto it = byExtension_.find(ext); it != byExtension_.end()) return it->second;
    std::string ours(contentTypeFor(file));
    // Parameters are cut off, since the callers append a charset of their own.
    if (auto semi = ours.find(';'); semi != std::string::npos) ours.resize(semi);
    return ours;
}

std::string ContentTypes::typeOf(const std::filesystem::path& file) const {
    std::string type = baseType(file);
    if (isText(type)) type += "; charset=utf-8";
    return type;
}

std::string ContentTypes::typeOfFile(const std::filesystem::path& file, int fd, const struct stat& st) {
    std::string type = baseType(file);
    if (!isText(type)) return type;
    // A changed size or modification time makes a new key, so an edited file is read afresh. The
    // leading word keeps files' keys apart from objects'.
    const std::string version = "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                                std::to_string(st.st_size) + " " +
                                std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    const bool utf8 = utf8Version(version, static_cast<std::uint64_t>(st.st_size), [fd](std::size_t want) {
        std::string bytes(want, '\0');
        std::size_t got = 0;
        // pread may return less than asked, so it repeats until the end of the file or an error;
        // the descriptor's own offset stays where it was.
        while (got < want) {
            const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    });
    return type + (utf8 ? "; charset=utf-8" : "; charset=gb18030");
}

std::string ContentTypes::typeOfObject(const std::filesystem::path& name, const std::string& etag, std::uint64_t size,
                                       const std::function<std::string(std::size_t)>& readStart) {
    std::string type = baseType(name);
    if (!isText(type)) return type;
    const std::string version = "object " + name.string() + " " + etag + " " + std::to_string(size);
    return type + (utf8Version(version, size, readStart) ? "; charset=utf-8" : "; charset=gb18030");
}

bool ContentTypes::utf8Version(const std::string& version, std::uint64_t size,
                               const std::function<std::string(std::size_t)>& readStart) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = utf8_.find(version); it != utf8_.end()) return it->second;
    }
    // Read outside the lock; two first fetches of one file may both read it, and agree.
    const std::string bytes = readStart(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes)));
    // The flag says the content goes on past these bytes, so the cut may fall inside a multi-byte
    // character.
    const bool utf8 = isUtf8(bytes, bytes.size() < size);
    std::lock_guard lock(mutex_);
    // Another thread may have stored this version meanwhile; a second entry in order_ would break
    // its one-to-one match with utf8_.
    if (utf8_.count(version)) return utf8;
    // When full, the version stored first goes, however recently it was asked for.
    if (utf8_.size() >= kRemembered) {
        utf8_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(version);
    utf8_.emplace(version, utf8);
    return utf8;
}

}  // namespace ui
