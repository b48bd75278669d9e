/*
 * Serves stored files to the layer through two callbacks that turn a relative path into a store
 * key. The find callback answers with size, etag and modification time, or with nothing when the
 * path is no key or the store has no such file. The open callback returns a reader over the asked
 * range of bytes, wrapped in StoredReader so the layer can read from it. Both hold the store by
 * reference.
 */
#include "app/StoredFileSource.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace {

// "doc/x.pdf" as its two key parts; nothing for any other shape.
std::optional<std::pair<std::string, std::string>> keyOf(const std::string& relative) {
    const auto slash = relative.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string type = relative.substr(0, slash), resName = relative.substr(slash + 1);
    if (!store::isStoredKeyPart(type) || !store::isStoredKeyPart(resName)) return std::nullopt;
    return std::pair{std::move(type), std::move(resName)};
}

class StoredReader final : public ui::StaticReader {
public:
    explicit StoredReader(std::unique_ptr<store::FileStore::Reader> reader) : reader_(std::move(reader)) {}
    std::size_t read(char* out, std::size_t n) override { return reader_->read(out, n); }

private:
    std::unique_ptr<store::FileStore::Reader> reader_;
};

}  // namespace

std::shared_ptr<const ui::StaticSource> storedFileSource(store::FileStore& files) {
    auto source = std::make_shared<ui::StaticSource>();
    source->find = [&files](const std::string& relative) -> std::optional<ui::StaticObject> {
        const auto key = keyOf(relative);
        if (!key) return std::nullopt;
        const auto info = files.stat(key->first, key->second);
        if (!info) return std::nullopt;
        // The time goes out as whole seconds since the clock's epoch; a fraction is cut off, so
        // 12.9 s becomes 12.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(info->modified.time_since_epoch());
        return ui::StaticObject{info->size, info->etag, seconds.count()};
    };
    source->open = [&files](const std::string& relative, std::uint64_t first, std::uint64_t count) {
        const auto key = keyOf(relative);
        // A reader cannot stand for "no such file" here, so a path that find answers with nothing
        // is an error in open.
        if (!key) throw store::FileError("no stored file " + relative);
        return std::unique_ptr<ui::StaticReader>(
            std::make_unique<StoredReader>(files.open(key->first, key->second, first, count)));
    };
    return source;
}
