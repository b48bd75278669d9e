#pragma once
// Files compiled into the binary (the client's scripts and styles, the application's pictures).
#include <string_view>
#include <vector>

namespace ui {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
    std::string_view etag;  // quoted, from a hash of the bytes made at build time
};

// Finds a file by name; nullptr when there is none.
const EmbeddedFile* findEmbedded(const std::vector<EmbeddedFile>& files, std::string_view name);

}  // namespace ui

const std::vector<ui::EmbeddedFile>& ui_client();
