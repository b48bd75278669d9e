#pragma once
#include <cstddef>
#include <string>

namespace ui {

// That many random bytes as hex: ids, names and tokens nobody can guess.
std::string randomHex(std::size_t bytes);

}  // namespace ui
