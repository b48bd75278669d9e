#pragma once
// The stored files as the layer's static source, for a store that is not a local folder: the
// path below files/ is the key <type>/<stored name>; what the store says of it makes the
// answer's validators, and its reader the body.
#include <memory>

#include "store/files.hpp"
#include "ui/static_files.hpp"

// The store must outlive the source.
std::shared_ptr<const ui::StaticSource> storedFileSource(store::FileStore& files);
