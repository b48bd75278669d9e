#pragma once
#include <stdexcept>

namespace ui {

// A request the browser sent that does not follow the protocol.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace ui
