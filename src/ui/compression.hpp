#pragma once
// Compression of the answers the server makes at run time (the page).
#include <string>
#include <string_view>

namespace ui {

// The gzip form of `text` in which `secret` (every place it occurs) is compressed apart: a full
// flush before and after it, so nothing else is compressed against the secret's bytes nor the
// secret against anything else. The size then tells nothing of whether other text in the same
// answer (text someone else chose: a shared file's title) resembles the secret.
std::string gzipKeepingApart(std::string_view text, std::string_view secret);

// The bytes a gzip stream stands for; throws std::runtime_error on a broken stream.
std::string gunzip(std::string_view compressed);

}  // namespace ui
